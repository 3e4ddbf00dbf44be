#include "support/argv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/alloc.h"
#include "support/chars.h"

namespace sup {

namespace {

// A response file naming itself, directly or through others, ends here.
constexpr int kMaxAtFiles = 2000;

bool is_space(char c) { return char_is(static_cast<unsigned char>(c), CHAR_SPACE); }

const char *skip_space(const char *p) {
  while (is_space(*p)) ++p;
  return p;
}

}  // namespace

char **copy_arg_vector(char **vector) {
  if (vector == nullptr) return nullptr;
  int n = count_arg_vector(vector);
  char **copy = static_cast<char **>(checked_malloc((static_cast<size_t>(n) + 1) * sizeof(char *)));
  for (int i = 0; i < n; ++i) copy[i] = checked_strdup(vector[i]);
  copy[n] = nullptr;
  return copy;
}

void free_arg_vector(char **vector) {
  if (vector == nullptr) return;
  for (char **p = vector; *p != nullptr; ++p) std::free(*p);
  std::free(vector);
}

int count_arg_vector(char **vector) {
  int n = 0;
  if (vector != nullptr)
    while (vector[n] != nullptr) ++n;
  return n;
}

char **split_into_arg_vector(const char *text) {
  if (text == nullptr) return nullptr;
  char *word = static_cast<char *>(checked_malloc(std::strlen(text) + 1));
  char **vector = nullptr;
  size_t slots = 0, count = 0;
  const char *p = text;
  for (;;) {
    p = skip_space(p);
    if (slots == 0 || count >= slots - 1) {
      slots = slots == 0 ? 8 : slots * 2;
      vector = static_cast<char **>(checked_realloc(vector, slots * sizeof(char *)));
    }
    vector[count] = nullptr;
    if (*p == '\0') break;

    bool backslash = false, squote = false, dquote = false;
    char *out = word;
    for (; *p != '\0'; ++p) {
      char c = *p;
      if (backslash) {
        backslash = false;
        if (c != '\n') *out++ = c;  // backslash-newline joins lines
      } else if (squote) {
        if (c == '\'')
          squote = false;
        else
          *out++ = c;
      } else if (c == '\\') {
        // Inside double quotes a backslash protects only these, as in the shell.
        char next = p[1];
        if (!dquote || next == '$' || next == '`' || next == '"' || next == '\\' || next == '\n' ||
            next == '\0')
          backslash = true;
        else
          *out++ = c;
      } else if (dquote) {
        if (c == '"')
          dquote = false;
        else
          *out++ = c;
      } else if (is_space(c)) {
        break;
      } else if (c == '\'') {
        squote = true;
      } else if (c == '"') {
        dquote = true;
      } else {
        *out++ = c;
      }
    }
    *out = '\0';
    vector[count++] = checked_strdup(word);
    vector[count] = nullptr;
  }
  std::free(word);
  return vector;
}

int write_arg_vector(char **vector, std::FILE *stream) {
  if (stream == nullptr) return 1;
  for (; vector != nullptr && *vector != nullptr; ++vector) {
    const char *s = *vector;
    if (*s == '\0') {
      if (std::fputc('"', stream) == EOF || std::fputc('"', stream) == EOF) return 1;
    }
    for (; *s != '\0'; ++s) {
      char c = *s;
      if (is_space(c) || c == '"' || c == '\'' || c == '\\')
        if (std::fputc('\\', stream) == EOF) return 1;
      if (std::fputc(c, stream) == EOF) return 1;
    }
    if (std::fputc('\n', stream) == EOF) return 1;
  }
  return 0;
}

namespace {

// The whole contents of a response file as a NUL-terminated text, or NULL when it cannot be
// read (the operand then stays an ordinary operand).
char *read_response_file(const char *name) {
  // Opened without blocking so that a pipe with no writer cannot stall the expansion; it
  // cannot be sized below and stays an ordinary operand.
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE *f = fdopen(fd, "r");
  if (f == nullptr) {
    close(fd);
    return nullptr;
  }
  char *buffer = nullptr;
  long length;
  if (std::fseek(f, 0, SEEK_END) == 0 && (length = std::ftell(f)) >= 0 &&
      std::fseek(f, 0, SEEK_SET) == 0) {
    buffer = static_cast<char *>(checked_malloc(static_cast<size_t>(length) + 1));
    size_t got = std::fread(buffer, 1, static_cast<size_t>(length), f);
    if (got < static_cast<size_t>(length) && std::ferror(f)) {
      std::free(buffer);
      buffer = nullptr;
    } else {
      // A file that shrank since its length was taken ends where the reading stopped.
      buffer[got] = '\0';
    }
  }
  std::fclose(f);
  return buffer;
}

}  // namespace

void expand_at_file_args(int *argcp, char ***argvp) {
  int argc = *argcp;
  char **argv = *argvp;
  char **const original = argv;
  int at_files = 0;
  if (argc <= 1) return;

  for (int i = 1; i < argc;) {
    const char *arg = argv[i];
    if (arg[0] != '@') {
      ++i;
      continue;
    }
    if (++at_files == kMaxAtFiles) {
      std::fprintf(stderr, "%s: error: too many @-files encountered\n", argv[0]);
      exit_with_cleanup(1);
    }
    const char *name = arg + 1;
    struct stat sb;
    if (stat(name, &sb) != 0) {
      ++i;
      continue;
    }
    if (S_ISDIR(sb.st_mode)) {
      std::fprintf(stderr, "%s: error: @-file refers to a directory\n", argv[0]);
      exit_with_cleanup(1);
    }
    char *text = read_response_file(name);
    if (text == nullptr) {
      ++i;
      continue;
    }
    char **words = split_into_arg_vector(text);
    int n = count_arg_vector(words);

    if (argv == original) {
      argv = copy_arg_vector(argv);
      *argvp = argv;
    }
    std::free(argv[i]);
    argv = static_cast<char **>(
        checked_realloc(argv, (static_cast<size_t>(argc) + n + 1) * sizeof(char *)));
    *argvp = argv;
    // Move the elements after i, and the NULL, to make room for the n words.
    std::memmove(argv + i + n, argv + i + 1, static_cast<size_t>(argc - i) * sizeof(char *));
    std::memcpy(argv + i, words, static_cast<size_t>(n) * sizeof(char *));
    argc += n - 1;
    *argcp = argc;
    std::free(words);
    std::free(text);
    // Position i is examined again, so a nested "@<file>" among the words is expanded too.
  }
}

}  // namespace sup
