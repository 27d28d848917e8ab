// The JSON report: one object per report, on one line. Its layout is
// docs/report-json.md, checked by report.schema.json; a change of layout that
// can break a reader changes kJsonVersion.
#include <cstdio>

#include "report.h"
#include "misuses.h"
#include "record_numbers.h"
#include "suppressions.h"

namespace stacktally_run {
namespace {

// Builds the report as one string by appending pieces in output order, with no tree in between.
// render_json walks the processes and, inside each, the listed stacks, and hands their frames to
// frame_json. Text quoted here goes through str to json_escape, which asks utf8_sequence which
// bytes may be copied as they are. Some missing values are written as null and others drop their
// key, so a reader has to cope with both. No state is kept between calls.
constexpr int kJsonVersion = 1;

// The length of the well-formed UTF-8 sequence at text[i], 0 when there is
// none: no overlong form, no surrogate, nothing past U+10FFFF.
size_t utf8_sequence(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the bounds of the second byte
  // Bytes 0x80 to 0xbf only continue a sequence, and 0xc0 and 0xc1 could only start overlong forms
  // of ASCII, so all of them fall through to the 0 at the end.
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    // The second byte alone settles these cases: e0 9f would encode a value below 0x800, which
    // fits in two bytes, and ed a0 would begin the surrogates at U+D800.
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    // Likewise f0 8f would stay below U+10000, and f4 90 would start at U+110000, past the last
    // code point.
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // Must come before the reads below, since text may end in the middle of a sequence.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
  return length;
}

std::string str(std::string_view text) { return "\"" + json_escape(text) + "\""; }

std::string ints(const std::vector<int>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  return out + "]";
}

// For values where empty means not known; str alone would write an empty string instead.
std::string null_or(const std::string& text) { return text.empty() ? std::string("null") : str(text); }

}  // namespace

std::string frame_json(const Frame& frame) {
  // A JIT's frame has no symbol: its name is the function its runtime gave.
  const std::string name = !frame.jit_name.empty() && !frame.source.empty() ? frame.source.front().function
                                                                            : display_name(frame.symbol);
  std::string out = "{\"name\":" + str(name) + ",\"symbol\":" + str(frame.symbol) +
                    ",\"offset\":" + std::to_string(frame.offset) +
                    ",\"object\":" + (frame.object.empty() ? std::string("null") : str(frame.object)) +
                    ",\"source\":[";
  // A frame may hold several source lines; with none the array stays empty, and the key is still
  // there.
  for (size_t k = 0; k < frame.source.size(); ++k) {
    const SourceLine& line = frame.source[k];
    out += std::string(k ? "," : "") + "{\"function\":" + str(display_name(line.function)) +
           ",\"file\":" + (line.file.empty() ? std::string("null") : str(line.file)) +
           ",\"line\":" + std::to_string(line.line) + "}";
  }
  out += "]";
  // These two keys mark a JIT's frame; other frames go without them rather than carrying nulls.
  if (!frame.jit_name.empty())
    out += ",\"language\":" + null_or(frame.language) + ",\"jit\":" + str(frame.jit_name);
  return out + "}";
}


// Takes any bytes and gives ASCII escapes or well-formed UTF-8, without the surrounding quotes.
// The index moves by a whole sequence or by one byte, so the loop always ends.
std::string json_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    char escape[8];
    if (c >= 0x80) {
      const size_t n = utf8_sequence(text, i);
      if (n == 0) {
        snprintf(escape, sizeof(escape), "\\udc%02x", c);
        out += escape;
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        // JSON demands the escape below 0x20; 0x7f would be legal raw but is escaped too.
        if (c < 0x20 || c == 0x7f) {
          snprintf(escape, sizeof(escape), "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string render_json(const Report& report, size_t top) {
  std::string out = "{\"version\":" + std::to_string(kJsonVersion) + ",\"program\":" + str(report.program) +
                    ",\"argv\":[";
  for (size_t i = 0; i < report.argv.size(); ++i) out += (i ? "," : "") + str(report.argv[i]);
  out += "],\"when\":" + str(report.when) + ",\"finished\":" + (report.finished ? "true" : "false");
  // Both keys are left out while the program has not finished and for an attached run, so a reader
  // must not take their absence for status 0.
  if (report.finished && report.attach_summary.empty()) {
    out += ",\"exit_status\":" + std::to_string(report.exit_status);
    out += ",\"signal\":" + std::to_string(report.term_signal);
  }
  out += ",\"top\":" + std::to_string(top);
  out += ",\"record_dir\":" + str(report.record_dir);
  out += ",\"log_file\":" + (report.log_file.empty() ? std::string("null") : str(report.log_file));
  out += ",\"processes_left_out\":" + std::to_string(report.processes_left_out);
  if (!report.attach_summary.empty())
    out += ",\"attached\":true,\"events_lost\":" + std::to_string(report.events_lost);
  out += ",\"processes\":[";
  for (size_t p = 0; p < report.processes.size(); ++p) {
    const Process& process = report.processes[p];
    if (p != 0) out += ",";
    out += "{\"pid\":" + std::to_string(process.pid) + ",\"command\":" + str(process.command) + ",\"argv\":[";
    for (size_t i = 0; i < process.argv.size(); ++i) out += (i ? "," : "") + str(process.argv[i]);
    out += std::string("]") +
           ",\"record_file\":" +
           (process.record_file.empty() ? std::string("null") : str(process.record_file)) +
           ",\"descriptors\":" + std::to_string(process.descriptors(false));
    const std::vector<const Group*> listed = listed_groups(process, report.show_all);
    out += ",\"stack_count\":" + std::to_string(listed.size());
    int left_out = 0;
    // Combines the counts of the groups past the first top, which the stacks loop below leaves
    // out. With top 2 and four listed groups, those at indexes 2 and 3 are counted here.
    for (size_t g = top; g < listed.size(); ++g) left_out = add_counts(left_out, listed[g]->count);
    // The comparison guards an unsigned subtraction: one group with top 2 would otherwise wrap to
    // a huge number.
    out += ",\"stacks_left_out\":" + std::to_string(listed.size() > top ? listed.size() - top : 0) +
           ",\"descriptors_left_out\":" + std::to_string(left_out);
    if (!process.note.empty()) out += ",\"note\":" + str(process.note);
    if (!process.remarks.empty()) {
      out += ",\"remarks\":[";
      for (size_t i = 0; i < process.remarks.size(); ++i) out += (i == 0 ? "" : ",") + str(process.remarks[i]);
      out += "]";
    }
    if (!process.damage.empty()) {
      out += ",\"damage\":[";
      for (size_t i = 0; i < process.damage.size(); ++i) out += (i ? "," : "") + str(process.damage[i]);
      out += "]";
    }
    out += std::string(",\"from_mirror\":") + (process.from_mirror ? "true" : "false");
    // Leaving the key out keeps a growth of 0 distinct from no growth figure at all.
    if (process.has_growth) out += ",\"growth\":" + std::to_string(process.growth);
    if (process.attached)
      out += ",\"attached\":true,\"before_attach\":" + std::to_string(process.count_of("before-attach"));
    const Account account = process.account();
    // Without an account the whole run of keys from open to own is missing, not zero.
    if (account.present) {
      // complete is true only when both the complete and the whole flag are set.
      out += ",\"open\":" + std::to_string(account.open) +
             ",\"beyond_range\":" + std::to_string(account.beyond) +
             ",\"complete\":" + (account.complete && account.whole ? "true" : "false") +
             ",\"forgotten\":" + std::to_string(account.forgotten) +
             ",\"standard\":" + std::to_string(process.count_of("standard")) +
             ",\"inherited\":" + std::to_string(process.count_of("inherited")) +
             ",\"from_parent\":" + std::to_string(process.count_of("from-parent")) +
             ",\"baseline\":" + std::to_string(process.count_of("baseline")) + ",\"own\":[";
      for (size_t i = 0; i < account.own.size(); ++i) {
        if (i != 0) out += ",";
        out += "{\"fd\":" + std::to_string(account.own[i].first) +
               ",\"whose\":" + str(account.own[i].second) + "}";
      }
      out += "]";
    }
    out += ",\"suppressed\":[";
    for (size_t i = 0; i < process.suppressed.size(); ++i) {
      const Suppressed& s = process.suppressed[i];
      out += std::string(i ? "," : "") + "{\"name\":" + str(s.name) +
             ",\"descriptors\":" + std::to_string(s.descriptors) + ",\"groups\":" + std::to_string(s.groups) + "}";
    }
    // The result of misuses_json is spliced in between two members, so it must bring its own
    // leading comma, or be empty.
    out += "]" + misuses_json(process) + ",\"stacks\":[";
    for (size_t g = 0; g < listed.size() && g < top; ++g) {
      const Group& group = *listed[g];
      if (g != 0) out += ",";
      // An empty origin is spelled out as "recorded". The key for detail depends on the origin:
      // "cause" for "unseen", "program" for any other, and no key when detail is empty.
      out += "{\"count\":" + std::to_string(group.count) +
             ",\"origin\":" + str(group.origin.empty() ? "recorded" : group.origin) +
             (group.detail.empty() ? std::string()
              : group.origin == "unseen" ? ",\"cause\":" + str(group.detail)
                                         : ",\"program\":" + str(group.detail)) +
             ",\"cut\":" + (group.cut ? "true" : "false") + ",\"fds\":" + ints(group.fds) +
             (group.has_growth ? ",\"growth\":" + std::to_string(group.growth) : std::string()) +
             ",\"described\":[";
      for (size_t i = 0; i < group.described.size(); ++i)
        out += std::string(i ? "," : "") + "{\"fd\":" + std::to_string(group.described[i].fd) +
               ",\"what\":" + str(group.described[i].what) + "}";
      out += "],\"frames\":[";
      for (size_t j = 0; j < group.frames.size(); ++j) out += (j ? "," : "") + frame_json(group.frames[j]);
      out += "]";
      // Numbered from 1 by position in listed, so a change in that order changes the number passed
      // for the name. A group without frames gets no entry.
      if (report.gen_suppressions && !group.frames.empty())
        out += ",\"suppression\":" + str(suppression_entry(group, suppression_name(process, g + 1)));
      out += "}";
    }
    out += "]}";
  }
  out += "]}\n";
  return out;
}

}  // namespace stacktally_run
