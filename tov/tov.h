#pragma once
// The public interface of the object-file library: the per-file object, errors and
// messages, target vectors, sections, symbols, architectures and relocations.

#include "tov/types.h"
#include "tov/file.h"
#include "tov/arch.h"
#include "tov/reloc.h"
#include "tov/section.h"
#include "tov/symbol.h"
#include "tov/target.h"
