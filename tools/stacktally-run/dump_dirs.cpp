/*
 * Directory names are composed and taken apart here around one shared rule,
 * dump_names::program_part. The parser reads three numbers, then feeds the remaining text back
 * through that rule and accepts the name only if it comes out unchanged. The out-parameters are
 * written only on success.
 */
#include "dump_dirs.h"

#include "dump_names.h"

namespace stacktally_run {

std::string dump_program_part(const Image& image) {
  const std::string word = image.argv.empty() ? std::string() : image.argv[0];
  char part[dump_names::kProgramPart + 1];
  const size_t n = dump_names::program_part(word.data(), word.size(), part);
  return std::string(part, n);
}

std::string dump_directory_of(const Image& image, unsigned k) {
  return image.name + "." + std::to_string(k) + "." + dump_program_part(image);
}

bool parse_dump_directory(const std::string& name, pid_t& pid, unsigned& image, unsigned& dump) {
  if (name.size() < 2 || name[0] != 'p') return false;
  // Three numbers of digits alone, each followed by a dot, then the program.
  unsigned long long numbers[3];
  size_t at = 1;
  for (unsigned long long& number : numbers) {
    const size_t start = at;
    number = 0;
    // Ten digits hold 4294967295 and cannot overflow the 64-bit sum, so the range checks below see
    // the true value. An eleventh digit stops the loop and fails the dot test.
    while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - start < 10)
      number = number * 10 + static_cast<unsigned>(name[at++] - '0');
    // The probe writes no leading zero: "p07..." is not its name.
    if (at == start || at >= name.size() || name[at] != '.' || (name[start] == '0' && at - start > 1))
      return false;
    ++at;
  }
  const std::string program = name.substr(at);
  char part[dump_names::kProgramPart + 1];
  if (program.empty() || dump_names::program_part(program.data(), program.size(), part) != program.size() ||
      program != part)
    return false;
  // The pid must be 1 to 2147483647, while the other two numbers may be 0.
  if (numbers[0] == 0 || numbers[0] > 0x7fffffffu || numbers[1] > 0xffffffffu || numbers[2] > 0xffffffffu)
    return false;
  pid = static_cast<pid_t>(numbers[0]);
  image = static_cast<unsigned>(numbers[1]);
  dump = static_cast<unsigned>(numbers[2]);
  return true;
}

}  // namespace stacktally_run
