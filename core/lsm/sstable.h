#pragma once

// SSTable files: the immutable, sorted, block-structured files a flush
// writes from a frozen memtable, and the reader every SSTable lookup and
// scan goes through.

#include "core/lsm/sstable_format.h"  // IWYU pragma: export
#include "core/lsm/sstable_reader.h"  // IWYU pragma: export
#include "core/lsm/sstable_writer.h"  // IWYU pragma: export
