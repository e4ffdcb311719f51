// The window programs' crash stack: a fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) writes the stack of the thread that took it to standard
// error, then the program dies of that signal as it would have. A rare crash
// under a test thus leaves where it happened in the test's output; a core
// file cannot be counted on (where cores go is the machine's setting, and a
// test may not leave files behind). A frame names its function when the
// program or library exports it (mangled) and otherwise gives the file and
// offset, which addr2line turns into function and line (the window test does
// both in its output). In the window's process JavaScriptCore installs fault
// handlers of its own that pass on the faults they do not take: a frame of
// that library just above the signal's own is its handler, not the fault.
#pragma once

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace ferrows::test {

namespace crash_stack_detail {

inline void write_text(const char* text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Only async-signal-safe calls: write(2), sigaction, raise, backtrace (loaded
// beforehand) and backtrace_symbols_fd, which allocates nothing.
inline void on_fatal_signal(int signal) {
  char number[12];
  int at = sizeof number - 1;
  number[at] = '\0';
  for (int n = signal; n > 0; n /= 10) number[--at] = char('0' + n % 10);
  write_text("\n*** fatal signal ");
  write_text(number + at);
  write_text(" (");
  write_text(sigabbrev_np(signal) ? sigabbrev_np(signal) : "?");
  write_text("); stack of the thread that took it:\n");
  void* frames[128];
  const int count = backtrace(frames, 128);
  backtrace_symbols_fd(frames, count, STDERR_FILENO);
  write_text("*** end of stack\n");
  // The default action, set here and not only by SA_RESETHAND: a library
  // that installs a handler of its own later (JavaScriptCore does) calls this
  // one for the signals it does not take, and raising into its handler again
  // would come back here. The signal, pending until this returns, then ends
  // the program.
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(signal, &default_action, nullptr);
  raise(signal);
}

}  // namespace crash_stack_detail

// Installs the handler for the whole process (its stack of last resort, for
// an overflow, serves the calling thread).
inline void keep_crash_stacks() {
  // backtrace loads the unwinder on its first call, which allocates: done
  // here, not in the handler.
  void* warm[1];
  backtrace(warm, 1);
  static char alternate[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  sigaltstack(&stack, nullptr);
  struct sigaction action{};
  action.sa_handler = crash_stack_detail::on_fatal_signal;
  action.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signal, &action, nullptr);
}

// For the test of the above: `segv` faults on a null pointer, `abort`
// aborts, each from wherever it is called (the window's main loop).
inline void crash_on_purpose(const char* how) {
  if (std::strcmp(how, "abort") == 0) std::abort();
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

}  // namespace ferrows::test
