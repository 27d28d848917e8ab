/*
 * Words the note for an image that an exec replaced. A completed exec points the reader to the
 * pid's next section, while a pending one is explained by finding its target and asking
 * why_probe_cannot_enter.
 */
#include "exec_images.h"

#include "entry_check.h"
#include "program.h"

namespace stacktally_run {

bool exec_replaced(const Image& image, std::string& note) {
  if (!image.execed && !image.exec_pending) return false;
  const std::string into = image.exec_into.empty() ? "another program" : image.exec_into;
  if (image.execed) {
    note = "it exec'd into " + into + "; what it kept open is counted in the next section of pid " +
           std::to_string(image.pid);
    return true;
  }
  // No image followed under the probe: name what the exec ran, and why.
  std::string path = image.exec_into;
  int error = 0;
  // A name without a slash is searched for first. If that fails, path is cleared, why stays empty
  // and the note falls back to the started-without-the-probe wording.
  if (path.find('/') == std::string::npos && !logdw::find_program(path, path, error)) path.clear();
  const std::string why = path.empty() ? "" : why_probe_cannot_enter(path);
  note = "it exec'd into " + into + ", which the probe cannot enter: " +
         (why.empty() ? std::string("it started without the probe (an environment made without it, "
                                    "under --no-follow-env)")
                      : why + " (the loader ignores LD_PRELOAD there)");
  return true;
}

}  // namespace stacktally_run
