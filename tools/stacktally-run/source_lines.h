// Each frame of a report turned into function, file and line, inlined frames
// included, from the object it lies in (tools/symbolize), and the text a
// person reads for it.
//
// A frame without a name holds its offset in its object's file and is looked
// up by that; a named frame holds its offset from its function's start, and is
// looked up at the address of that function in the object's symbol table plus
// the offset. Either way the position is a return address, so the call itself
// (the byte before) is what gets named.
#ifndef STACKTALLY_RUN_SOURCE_LINES_H
#define STACKTALLY_RUN_SOURCE_LINES_H

#include <string>
#include <vector>

#include "report.h"
#include "symbolize.h"

namespace stacktally_run {

// Fills Frame::source of every frame that names its object and can be
// resolved there; the others keep an empty source.
void add_source_lines(std::vector<Group>& groups, stacktally_symbolize::Symbolizer& symbolizer);

// The text of frame index, one line per level of inlining, each ending in a
// newline, the first after indent and "J: ", the later ones aligned under it:
//       0: count_rows (inlined) sq.c:10
//          main sq.c:31
// A level without a file shows what the record gives ("name+OFFSET"); a frame
// with no name at all, its object and offset ("/lib/libc.so.6+0x271ca"), or
// "?? 0xADDRESS" when even the object is unknown. A frame of a JIT's code that
// its perf map names is tagged with its language:
//       7: [JS] openConfig /srv/app/config.js:4
std::string frame_text(const Frame& frame, size_t index, const std::string& indent);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_SOURCE_LINES_H
