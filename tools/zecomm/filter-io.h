#pragma once
// What the two filters (vantor on standard input, desmo) share about their descriptors:
// they flush only before a read that would wait, and write into a pipe in large blocks.

#include <cstddef>

// Whether input is waiting on the descriptor, so that reading it will not block. A
// descriptor that poll cannot tell about counts as waiting.
bool tool_input_waiting(int fd);

// When the descriptor is a pipe, asks for it to hold `size` bytes, so a block of output
// goes out in one write while the next is made instead of waiting for the reader to take
// it in pieces of the pipe's usual size. A pipe that cannot grow (a lower system limit)
// is used as it is; elsewhere nothing happens.
void tool_enlarge_output_pipe(int fd, size_t size);
