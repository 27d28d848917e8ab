// 5000 call sites in one function, one per case: built CALL_SITES_PARTS times
// with CALL_SITES_PART = 0, 1, ... and without optimisation, which keeps every
// call apart and builds in seconds (an optimised build of this many sites
// takes minutes).
using CallSiteBody = void (*)(int);

#define CALL_SITES_JOIN2(a, b) a##b
#define CALL_SITES_JOIN(a, b) CALL_SITES_JOIN2(a, b)
#define CALL_SITES_CASE(n) \
  case n:                  \
    body(slot);            \
    break;
#define CALL_SITES_10(M, n) M(n##0) M(n##1) M(n##2) M(n##3) M(n##4) M(n##5) M(n##6) M(n##7) M(n##8) M(n##9)
#define CALL_SITES_100(M, n)                                                                  \
  CALL_SITES_10(M, n##0) CALL_SITES_10(M, n##1) CALL_SITES_10(M, n##2) CALL_SITES_10(M, n##3) \
  CALL_SITES_10(M, n##4) CALL_SITES_10(M, n##5) CALL_SITES_10(M, n##6) CALL_SITES_10(M, n##7) \
  CALL_SITES_10(M, n##8) CALL_SITES_10(M, n##9)
#define CALL_SITES_1000(M, n)                                                                     \
  CALL_SITES_100(M, n##0) CALL_SITES_100(M, n##1) CALL_SITES_100(M, n##2) CALL_SITES_100(M, n##3) \
  CALL_SITES_100(M, n##4) CALL_SITES_100(M, n##5) CALL_SITES_100(M, n##6) CALL_SITES_100(M, n##7) \
  CALL_SITES_100(M, n##8) CALL_SITES_100(M, n##9)

// Calls body(slot) from call site number site, 0 to 4999.
extern "C" __attribute__((noinline)) void CALL_SITES_JOIN(call_sites_part_, CALL_SITES_PART)(
    int site, CallSiteBody body, int slot) {
  switch (site + 1000) {
    CALL_SITES_1000(CALL_SITES_CASE, 1)
    CALL_SITES_1000(CALL_SITES_CASE, 2)
    CALL_SITES_1000(CALL_SITES_CASE, 3)
    CALL_SITES_1000(CALL_SITES_CASE, 4)
    CALL_SITES_1000(CALL_SITES_CASE, 5)
    default: break;
  }
}
