/*
 * Pulls the descriptor misuses out of a process's groups and renders them as report text and JSON.
 * take_misuses must run first: it fills process.misuses from the groups whose origin starts with
 * "misuse" and leaves the others in process.groups. misuses_text and misuses_json then only read
 * the process, along with the suppressed counts stored there. A misuse and its stacks are tied
 * together by their order alone, so the groups must arrive in the order they were written.
 */
#include "misuses.h"

#include <algorithm>
#include <cstdlib>

#include "source_lines.h"

namespace stacktally_run {
namespace {

bool is_misuse_part(const std::string& origin) { return origin.rfind("misuse", 0) == 0; }

// "KIND FD CALL COUNT"; false when the line is not whole.
bool parse_detail(const std::string& detail, Misuse& misuse) {
  // For "closed-twice 5 close 2" the spaces are at a=12, b=14 and c=20, giving "closed-twice", 5,
  // "close" and 2. A missing space carries npos down to c, so one test covers all three.
  const size_t a = detail.find(' ');
  const size_t b = a == std::string::npos ? a : detail.find(' ', a + 1);
  const size_t c = b == std::string::npos ? b : detail.find(' ', b + 1);
  if (c == std::string::npos) return false;
  char* end = nullptr;
  const std::string fd = detail.substr(a + 1, b - a - 1);
  const long number = std::strtol(fd.c_str(), &end, 10);
  // strtol reads an empty string as 0, so without the empty test a doubled space would pass as
  // descriptor 0.
  if (fd.empty() || *end != '\0') return false;
  const std::string count = detail.substr(c + 1);
  const long times = std::strtol(count.c_str(), &end, 10);
  if (count.empty() || *end != '\0' || times < 1) return false;
  // Written only after every check has passed, so a refused line leaves misuse as it was.
  misuse.kind = detail.substr(0, a);
  misuse.fd = static_cast<int>(number);
  misuse.call = detail.substr(b + 1, c - b - 1);
  misuse.count = static_cast<int>(times);
  return true;
}

std::string what_happened(const Misuse& misuse) {
  if (misuse.kind == "closed-twice") return "closed again by " + misuse.call + ", after its close";
  if (misuse.kind == "use-after-close") return "used by " + misuse.call + " after its close";
  if (misuse.kind == "never-made") return "used by " + misuse.call + ", never made in this process";
  if (misuse.kind == "invalid") return "given to " + misuse.call + ", a negative number";
  // A kind not listed above is still reported, by its raw name.
  return misuse.kind + " in " + misuse.call;
}

std::string frames_text(const std::vector<Frame>& frames, const std::string& indent) {
  std::string out;
  for (size_t j = 0; j < frames.size(); ++j) out += frame_text(frames[j], j, indent);
  return out;
}

std::string frames_json(bool known, const std::vector<Frame>& frames) {
  // null says the stack was not seen; a known stack without frames gives [].
  if (!known) return "null";
  std::string out = "[";
  for (size_t j = 0; j < frames.size(); ++j) out += (j ? "," : "") + frame_json(frames[j]);
  return out + "]";
}

}  // namespace

void take_misuses(Process& process) {
  std::vector<Group> kept;
  // Points at the newest element of process.misuses. A later push_back may move the vector's
  // storage, so it is set again after each one.
  Misuse* last = nullptr;
  for (Group& group : process.groups) {
    if (!is_misuse_part(group.origin)) {
      kept.push_back(std::move(group));
      continue;
    }
    if (group.origin == "misuse") {
      Misuse misuse;
      if (!parse_detail(group.detail, misuse)) {
        // The stacks that follow an unreadable misuse are dropped too, rather than credited to the
        // misuse before it.
        last = nullptr;
        continue;
      }
      misuse.frames = std::move(group.frames);
      process.misuses.push_back(std::move(misuse));
      last = &process.misuses.back();
    } else if (last != nullptr && group.origin == "misuse-closed-by" && !last->closed_known) {
      // Only the first closing stack counts; a second one for the same misuse is dropped.
      last->closed_known = true;
      last->closed_by = std::move(group.frames);
    } else if (last != nullptr && group.origin == "misuse-made-inherited") {
      last->made_inherited = true;
    } else if (last != nullptr && group.origin == "misuse-made-by" && !last->made_known) {
      last->made_known = true;
      last->made_by = std::move(group.frames);
    }
  }
  process.groups = std::move(kept);
}

std::string misuses_text(const Process& process) {
  std::string out;
  for (const Suppressed& entry : process.suppressed_misuses)
    out += "  suppressed: " + std::to_string(entry.groups) + (entry.groups == 1 ? " misuse" : " misuses") +
           " by " + entry.name + "\n";
  // The suppressed lines are already in out, so they show even when no misuse is left.
  if (process.misuses.empty()) return out;
  out += "  misused descriptors: " + std::to_string(process.misuses.size()) + "\n";
  for (const Misuse& misuse : process.misuses) {
    out += "  " + misuse.kind + "  descriptor " + std::to_string(misuse.fd) + " " + what_happened(misuse);
    if (misuse.count > 1) out += " (" + std::to_string(misuse.count) + " times)";
    out += ":\n" + frames_text(misuse.frames, "      ");
    if (misuse.closed_known) out += "    closed before by:\n" + frames_text(misuse.closed_by, "      ");
    // A recorded stack wins over the inherited mark when a misuse has both.
    if (misuse.made_known) out += "    made by:\n" + frames_text(misuse.made_by, "      ");
    else if (misuse.made_inherited) out += "    made by: inherited when the program started\n";
  }
  return out;
}

std::string misuses_json(const Process& process) {
  // Starts with a comma, so the caller must have written a member before it. Both arrays are
  // written even when empty.
  std::string out = ",\"misuses\":[";
  for (size_t i = 0; i < process.misuses.size(); ++i) {
    const Misuse& misuse = process.misuses[i];
    out += std::string(i ? "," : "") + "{\"kind\":\"" + json_escape(misuse.kind) +
           "\",\"fd\":" + std::to_string(misuse.fd) + ",\"call\":\"" + json_escape(misuse.call) +
           "\",\"count\":" + std::to_string(misuse.count) +
           ",\"frames\":" + frames_json(true, misuse.frames) +
           ",\"closed_by\":" + frames_json(misuse.closed_known, misuse.closed_by) +
           ",\"made_by\":" + frames_json(misuse.made_known, misuse.made_by) +
           ",\"inherited\":" + (misuse.made_inherited ? "true" : "false") + "}";
  }
  out += "],\"suppressed_misuses\":[";
  for (size_t i = 0; i < process.suppressed_misuses.size(); ++i)
    out += std::string(i ? "," : "") + "{\"name\":\"" + json_escape(process.suppressed_misuses[i].name) +
           "\",\"misuses\":" + std::to_string(process.suppressed_misuses[i].groups) + "}";
  return out + "]";
}

}  // namespace stacktally_run
