// System calls without the C library, for the clone launcher's child, which
// still shares the daemon's memory: such code must not touch errno (it would
// be the daemon's), call into the C library or the sanitizers, or use more
// than a few words of stack. A failed call returns the negated errno.
//
// KORVO_HAVE_RAW_SYSCALL is 1 on the architectures written out here; the
// caller takes another way on the rest.
#pragma once

#if defined(__x86_64__) || defined(__aarch64__) || (defined(__arm__) && defined(__ARM_EABI__))
#define KORVO_HAVE_RAW_SYSCALL 1
#else
#define KORVO_HAVE_RAW_SYSCALL 0
#endif

#if KORVO_HAVE_RAW_SYSCALL

namespace korvo::raw {

[[gnu::always_inline]] inline long syscall4(long nr, long a, long b, long c, long d) {
#if defined(__x86_64__)
  register long r10 __asm__("r10") = d;
  long ret;
  __asm__ volatile("syscall"
                   : "=a"(ret)
                   : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 __asm__("x8") = nr;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory", "cc");
  return x0;
#else
  // r7 carries the number, but it is the frame pointer in Thumb code and may
  // not be named in a constraint there: it is saved in ip around the call.
  register long r0 __asm__("r0") = a;
  register long r1 __asm__("r1") = b;
  register long r2 __asm__("r2") = c;
  register long r3 __asm__("r3") = d;
  __asm__ volatile("mov ip, r7\n\tmov r7, %[nr]\n\tsvc 0\n\tmov r7, ip"
                   : "+r"(r0)
                   : [nr] "r"(nr), "r"(r1), "r"(r2), "r"(r3)
                   : "memory", "ip", "cc");
  return r0;
#endif
}

}  // namespace korvo::raw

#endif
