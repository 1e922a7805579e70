// VariadicSQLParser: turns a printf-like SQL parameter list ("... WHERE id=%i
// AND name=%s") and its variable arguments into typed binary arguments, as a
// database client's parameterised query wants them. Each argument letter
// after a '%' names a database type:
//
//   i, d  "int"               an int, 4 bytes in network byte order
//   s     "text"              a char pointer: the text and its terminator
//                             (the length excludes the terminator)
//   b     "bool"              an int, 1 byte (1 when not 0)
//   f     "numeric"           a double, 8 bytes in network byte order
//   g     "double precision"  a double, 8 bytes in network byte order
//   a     "bytea"             a pointer and an int length: that many bytes
//
// "%%" is a literal percent sign and takes no argument.
#pragma once

#include "KelvorExport.h"

#include "DS_List.h"

#include <cstdarg>

namespace Kelvor {
namespace VariadicSQLParser {

struct IndexAndType {
    unsigned int position;     // of the '%' in the format
    unsigned int mappingIndex; // into the type mapping table
};

// Records every argument the format names, in order; the list is emptied first.
KELVOR_API void GetTypeMappingIndices(const char *format, DataStructures::List<IndexAndType> &indices);
// The database type name of a mapping index; null when out of range.
KELVOR_API const char *GetTypeMappingAtIndex(int index);
// Makes one block per recorded argument, reading the arguments from the
// va_list in order. With no arguments both arrays are null.
KELVOR_API void ExtractArguments(va_list arguments, const DataStructures::List<IndexAndType> &indices,
                                 char ***argumentBlocks, int **argumentLengths);
// Frees every block and both arrays.
KELVOR_API void FreeArguments(const DataStructures::List<IndexAndType> &indices, char **argumentBlocks,
                              int *argumentLengths);

} // namespace VariadicSQLParser
} // namespace Kelvor
