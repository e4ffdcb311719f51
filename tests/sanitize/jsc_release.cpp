// A program with shared_ptr code of its own that makes JavaScriptCore
// contexts and releases them, so their VMs are torn down inside
// JavaScriptCore through the program's copy of the standard library's
// release of a shared_ptr's last use (see ubsan.supp). Built with the
// sanitizers (`scripts/test --sanitize`), it ends cleanly only when that
// wrong report, and only it, is suppressed.
#include <jsc/jsc.h>

#include <memory>

int main() {
  // The program's own last release with a weak reference still alive takes
  // that out-of-line path, as the window's code does.
  {
    auto own = std::make_shared<int>(1);
    std::weak_ptr<int> watcher = own;
    own.reset();
  }
  for (int i = 0; i < 3; ++i) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "const a = []; for (let i = 0; i < 1000; i++) a.push({ i }); a.length", -1);
    g_object_unref(value);
    g_object_unref(context);
  }
  return 0;
}
