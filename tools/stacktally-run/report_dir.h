// A run's output directory, read again later: the processes that outlived the
// program dump into it when they end, and --report-dir renders what is there
// (text, JSON, folded stacks) once they have.
#ifndef STACKTALLY_RUN_REPORT_DIR_H
#define STACKTALLY_RUN_REPORT_DIR_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "options.h"
#include "run_record.h"

namespace stacktally_run {

// DIR/run, in the layout of run_record.h; a record that cannot be written
// costs --report-dir its names only.
void write_run_record(const std::string& dir, const RunRecord& record);
bool read_run_record(const std::string& dir, RunRecord& record);

// --report-dir: the report of every process that dumped into options.report_dir,
// each from its last dump, to standard output or the -r file. The exit status
// is 0, --error-exitcode's when a process left descriptors open, 125 when the
// directory cannot be read.
int report_of_directory(const Options& options);

}  // namespace stacktally_run

#endif  // STACKTALLY_RUN_REPORT_DIR_H
