// The program whose start the process-cost benchmark times, built twice: with
// the library linked (its load-time set-up runs) and without it.
#ifdef WITH_STACKTALLY
#include <stacktally/stacktally.h>
// Referenced, so that the link keeps the library.
void (*volatile keep)(int) = add_backtrace;
#endif

int main() { return 0; }
