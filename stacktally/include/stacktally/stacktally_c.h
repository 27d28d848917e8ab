/* stacktally from C: the tracker's functions under their own names.
 *
 * The library exports them as C++ functions and nothing else (its export set is
 * fixed); C code reaches those very symbols through assembler labels that carry
 * their C++ names. The names are the same on every target the library is built
 * for, as none of the parameter types mangles differently there.
 *
 * From C++ the header declares the same functions as stacktally/stacktally.h,
 * and needs only C++11; the two headers may be included together.
 *
 * Example (cc app.c $(pkg-config --cflags --libs stacktally)):
 *   int fd = open(path, O_RDONLY);
 *   if (fd >= 0) add_backtrace(fd);
 *   ...
 *   remove_backtrace(fd);
 *   close(fd);
 *   ...
 *   log_all_backtraces();
 *   dump_backtraces("/data/local/tmp");
 *
 * What each does is described in stacktally/stacktally.h. */
#ifndef STACKTALLY_STACKTALLY_C_H
#define STACKTALLY_STACKTALLY_C_H

#ifdef __cplusplus

void add_backtrace(int index);
void remove_backtrace(int index);
void clear_backtraces();
void dump_backtraces(const char* dir);
void log_all_backtraces();

#else

void add_backtrace(int index) __asm__("_Z13add_backtracei");
void remove_backtrace(int index) __asm__("_Z16remove_backtracei");
void clear_backtraces(void) __asm__("_Z16clear_backtracesv");
void dump_backtraces(const char* dir) __asm__("_Z15dump_backtracesPKc");
void log_all_backtraces(void) __asm__("_Z18log_all_backtracesv");

#endif

#endif /* STACKTALLY_STACKTALLY_C_H */
