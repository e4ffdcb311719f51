// The one file that includes GTK and WebKitGTK.
#include "shell/webkit/web_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "shell/shell.hpp"
#include "shell/webkit/page_rules.hpp"
#include "shell/webkit/system_open.hpp"

#include <nlohmann/json.hpp>

// AddressSanitizer's leak check: GCC says so with __SANITIZE_ADDRESS__,
// clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define FERROWS_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FERROWS_LEAK_CHECK 1
#endif
#endif
#if defined(FERROWS_LEAK_CHECK)
#include <dlfcn.h>
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// The allocator's part of the runtime's interface (GCC 12 ships no header
// for it).
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* p);
}
#endif
#endif

namespace ferrows::shell::webkit {
namespace {

// Work handed to the main loop from any thread. Each job is an idle source
// attached to the default main context, so it runs only where that context
// is iterated: on the main thread, while run()'s loop runs. (GLib's invoke
// would run it on the caller's own thread once no one owns the context, that
// is once the loop has ended.) A job that the loop will never run is dropped
// unrun, and always destroyed on the main thread: what it holds may be a
// WebKit or JavaScriptCore object, whose last release belongs there. The
// jobs waiting when the loop ends are destroyed then; those posted later are
// kept aside until the window's teardown destroys them; any posted after
// that are kept until the process ends (the object is never freed, so they
// stay reachable).
class MainQueue {
 public:
  static MainQueue& get() {
    static auto* queue = new MainQueue();
    return *queue;
  }

  // The thread that makes the window and runs its loop.
  void set_main_thread() { main_thread_ = std::this_thread::get_id(); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_.load(); }

  void post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (ended_) {
      kept_.push_back(std::move(fn));
      return;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, &MainQueue::dispatch, new Job{source, std::move(fn)},
                          [](gpointer job) { delete static_cast<Job*>(job); });
    waiting_.insert(source);
    g_source_attach(source, nullptr);
    g_source_unref(source);  // the context holds it until it has run or is destroyed
  }

  // Main thread, once the loop has ended: the jobs still waiting are
  // destroyed unrun, here; later ones are kept aside.
  void end() {
    std::set<GSource*> left;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      left.swap(waiting_);
    }
    for (GSource* source : left) g_source_destroy(source);  // destroys its job, here
  }

  // Main thread, at the window's teardown: destroys the jobs kept aside.
  void drop_kept() {
    for (;;) {
      std::vector<std::function<void()>> kept;
      {
        std::lock_guard lock(mutex_);
        kept.swap(kept_);
      }
      if (kept.empty()) return;
    }  // (destroying one may keep another)
  }

 private:
  struct Job {
    GSource* source;
    std::function<void()> fn;
  };

  static gboolean dispatch(gpointer data) {
    auto* job = static_cast<Job*>(data);
    {
      std::lock_guard lock(get().mutex_);
      get().waiting_.erase(job->source);
    }
    job->fn();
    return G_SOURCE_REMOVE;
  }

  std::atomic<std::thread::id> main_thread_{};
  std::mutex mutex_;
  bool ended_ = false;
  std::set<GSource*> waiting_;  // attached and not yet run (the context holds them)
  std::vector<std::function<void()>> kept_;
};

// Runs `fn` once on the main thread while the loop runs; never elsewhere.
void on_main(std::function<void()> fn) { MainQueue::get().post(std::move(fn)); }

GQuark error_quark() { return g_quark_from_static_string("ferrows-window"); }

// Decodes each PNG from memory (the program carries its icon; no file is
// read) and gives the window the sizes that decode. The loader is asked for
// PNG by name: guessing the type from the bytes needs the system's MIME
// database, which a launch with a bare XDG_DATA_DIRS cannot find.
void set_icons(GtkWindow* win, const std::vector<std::string_view>& icons) {
  GList* list = nullptr;
  for (const auto png : icons) {
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
    GdkPixbuf* pixbuf = nullptr;
    if (loader) {
      // A loader is closed before it is freed, whether or not the bytes took.
      const bool wrote =
          gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err);
      const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &err : nullptr);
      if (wrote && closed) pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
      if (pixbuf) g_object_ref(pixbuf);
      g_object_unref(loader);
    }
    if (pixbuf) {
      list = g_list_append(list, pixbuf);
    } else {
      g_printerr("window icon: %s\n", err ? err->message : "cannot decode");
    }
    if (err) g_error_free(err);
  }
  if (list) gtk_window_set_icon_list(win, list);
  g_list_free_full(list, g_object_unref);
}

#if defined(FERROWS_LEAK_CHECK)
// Making a view leaves some of WebKit's own objects behind once the view is
// gone (87 to 89 blocks, some 7.3 KB in all, that JavaScriptCore's library
// allocates in functions without an exported name a suppression could match;
// a bare view in a program of a few lines leaves the same). The leak check
// skips those blocks: the allocator's hooks note each block this thread
// allocates while the view is made (and forget it when it is freed), and once
// the view has been finalized, the noted blocks still there that
// JavaScriptCore's library allocated itself are left out of the check. A
// block left out is also a root of the check, so what it points to is never
// reported either. Everything else is checked as usual: the view itself, what
// hangs on it, and all that GTK, GLib or we allocated meanwhile; a view that
// is never finalized (kept by a leak) leaves nothing out. The hooks run inside
// the allocator: they take no lock and allocate nothing (a fixed table of the
// blocks' addresses, open addressing, entries only ever added or marked
// freed). The table holds each address inverted: the leak check scans the
// program's globals for pointers, and a plain address there would make every
// noted block look reachable, leaks of ours included.
class ViewCycle {
 public:
  // Around the view's making, on the thread that makes it.
  static void begin() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
    if (!installed) return;
    thread_.store(pthread_self());
    recording_.store(true);
  }
  static void end() { recording_.store(false); }

  // When the view is finalized.
  static void view_finalized(gpointer) { view_gone_.store(true); }

  // After the window and its view are destroyed: leaves the cycle's blocks
  // out of the leak check, if the view is gone.
  static void exempt_leftovers() {
    if (!view_gone_.load()) return;
    if (overflow_.load()) {
      g_printerr("leak check: more blocks made with the web view than noted; none left out\n");
      return;
    }
    Dl_info runtime{};
    dladdr(reinterpret_cast<void*>(&__asan_get_alloc_stack), &runtime);
    for (auto& slot : table_) {
      const std::uintptr_t noted = slot.load();
      if (noted == kEmpty || noted == kFreed) continue;
      void* block = reinterpret_cast<void*>(~noted);
      if (__sanitizer_get_ownership(block) && allocated_by_javascriptcore(block, runtime)) __lsan_ignore_object(block);
    }
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 16;
  // A slot holds kEmpty, kFreed or an address inverted (never either: no
  // block lies at the last two bytes of the address space).
  static constexpr std::uintptr_t kEmpty = 0;
  static constexpr std::uintptr_t kFreed = 1;

  static std::size_t slot_of(std::uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 48; }

  static void on_malloc(const volatile void* ptr, std::size_t) {
    if (!recording_.load(std::memory_order_relaxed) || !pthread_equal(pthread_self(), thread_.load())) return;
    if (++used_ > kSlots / 2) {
      overflow_.store(true);
      return;
    }
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    for (std::size_t i = slot_of(p);; i = (i + 1) % kSlots) {
      std::uintptr_t empty = kEmpty;
      if (table_[i].compare_exchange_strong(empty, ~p)) return;
    }
  }

  static void on_free(const volatile void* ptr) {
    if (used_.load(std::memory_order_relaxed) == 0) return;
    const auto p = reinterpret_cast<std::uintptr_t>(ptr);
    for (std::size_t i = slot_of(p);; i = (i + 1) % kSlots) {
      const std::uintptr_t at = table_[i].load(std::memory_order_relaxed);
      if (at == kEmpty) return;
      std::uintptr_t expected = ~p;
      if (at == ~p && table_[i].compare_exchange_strong(expected, kFreed)) return;
    }
  }

  // Whether the block's allocation was called for by JavaScriptCore's
  // library itself: the first frame of its stack past the allocator (the
  // sanitizer's runtime; when that is linked into the program, its first
  // frame only).
  static bool allocated_by_javascriptcore(void* block, const Dl_info& runtime) {
    void* trace[8];
    int thread = 0;
    const std::size_t frames = __asan_get_alloc_stack(block, trace, 8, &thread);
    Dl_info program{};
    dladdr(reinterpret_cast<void*>(&exempt_leftovers), &program);
    const bool shared_runtime = runtime.dli_fbase != program.dli_fbase;
    for (std::size_t i = 0; i < frames; ++i) {
      Dl_info frame{};
      if (!dladdr(trace[i], &frame) || !frame.dli_fname) return false;
      if (shared_runtime ? frame.dli_fbase == runtime.dli_fbase : i == 0) continue;
      return std::string_view(frame.dli_fname).find("libjavascriptcoregtk") != std::string_view::npos;
    }
    return false;
  }

  static inline std::atomic<std::uintptr_t> table_[kSlots]{};
  static inline std::atomic<std::size_t> used_{0};
  static inline std::atomic<bool> overflow_{false};
  static inline std::atomic<bool> recording_{false};
  static inline std::atomic<pthread_t> thread_{};
  static inline std::atomic<bool> view_gone_{false};
};
#endif

}  // namespace

struct WebWindow::Impl {
  WindowOptions options;
  InvokeFn invoke;
  // Known to the top frame's page API script alone (page_rules.hpp); never
  // logged or shown.
  std::string page_secret = make_page_secret();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  RequestedGeometry requested;

  // Page-load bookkeeping, main thread only.
  std::atomic<bool> page_ready = false;  // also read by emit() on any thread
  std::map<std::string, int> listened;  // event -> listeners of the current page
  std::multimap<std::string, std::function<void()>> waiting;
  std::multimap<std::string, std::function<void()>> each_page;  // on_page_listens, kept
  std::vector<std::function<void()>> on_load;
  std::function<void()> on_destroyed;

  // The reply of one command call; shared so a Reply can be called from any
  // thread, once. The reply and its JavaScript context are released on the
  // main thread only (the context's release can end a whole JavaScript VM):
  // a last reference dropped elsewhere (a command's Reply, on a runtime
  // thread) hands the release to the main loop.
  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::atomic<bool> answered = false;
    ~PendingReply() {
      if (reply) webkit_script_message_reply_unref(reply);
      if (context) g_object_unref(context);
    }
  };

  static std::shared_ptr<PendingReply> make_pending() {
    return std::shared_ptr<PendingReply>(new PendingReply, [](PendingReply* p) {
      if (MainQueue::get().on_main_thread()) {
        delete p;
        return;
      }
      // The job owns it, and a job is destroyed on the main thread alone
      // (run, or dropped unrun): deleted there; never here.
      std::shared_ptr<PendingReply> last(p, [](PendingReply* q) {
        if (MainQueue::get().on_main_thread()) delete q;
      });
      // Moved in, not copied: a copy kept here could be the last one to go
      // (the main loop may run the job before this returns), and here.
      on_main([last = std::move(last)] {});
    });
  }

  void answer(const std::shared_ptr<PendingReply>& pending, std::string text) {
    on_main([pending, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(pending->context, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    });
  }

  Reply make_reply(const std::shared_ptr<PendingReply>& pending) {
    return [this, pending](bool ok, std::string text) {
      if (pending->answered.exchange(true)) return;
      answer(pending, invoke_reply(ok, text));
    };
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    auto pending = make_pending();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    Reply respond = self->make_reply(pending);

    // Only our own page's top frame may call, through its page API: script
    // message handlers are visible to every frame, so a message must also
    // carry the secret that only that frame's page API script holds.
    const char* uri = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
    if (!uri || !is_own_uri(uri, self->options.scheme) || !jsc_value_is_string(value)) {
      respond(false, "The page API is not available here");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    const std::string text = raw ? raw : "";
    g_free(raw);
    if (!carries_page_secret(text, self->page_secret)) {
      respond(false, "The page API is not available here");
      return TRUE;
    }
    nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("kind") || !msg["kind"].is_string()) {
      respond(false, "malformed page API message");
      return TRUE;
    }
    const std::string kind = msg["kind"];
    auto text_of = [&](const char* key) {
      auto it = msg.find(key);
      return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    if (kind == "invoke") {
      self->invoke(text_of("name"), text_of("args"), std::move(respond));
    } else if (kind == "listen") {
      const std::string name = text_of("name");
      const bool first = ++self->listened[name] == 1;
      respond(true, "null");
      self->run_waiting(name);
      if (first) self->run_each_page(name);
    } else if (kind == "unlisten") {
      auto it = self->listened.find(text_of("name"));
      if (it != self->listened.end() && --it->second <= 0) self->listened.erase(it);
      respond(true, "null");
    } else if (kind == "open") {
      std::string error;
      if (self->launch(text_of("url"), &error)) respond(true, "null");
      else respond(false, error);
    } else {
      respond(false, "unknown page API message");
    }
    return TRUE;
  }

  void run_waiting(const std::string& name) {
    auto [first, last] = waiting.equal_range(name);
    std::vector<std::function<void()>> ready;
    for (auto it = first; it != last; ++it) ready.push_back(std::move(it->second));
    waiting.erase(first, last);
    for (auto& fn : ready) fn();
  }

  void run_each_page(const std::string& name) {
    auto [first, last] = each_page.equal_range(name);
    std::vector<std::function<void()>> fns;
    for (auto it = first; it != last; ++it) fns.push_back(it->second);
    for (auto& fn : fns) fn();
  }

  bool launch(const std::string& url, std::string* error) {
    if (!matches_open_rule(url)) {
      if (error) *error = "Not allowed to open url " + url;
      return false;
    }
    return open_with_default_handler(url, error);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<ServedFile> file;
    if (path && self->options.files) file = self->options.files(path);
    if (!file) {
      GError* err = g_error_new(error_quark(), 404, "no such file: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The table lives for the whole program: serve its bytes without copying.
    GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), gssize(file->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(file->bytes.size()));
    const std::string type(file->content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // _blank links and window.open: never a second window; allowed
      // addresses go to the system's handler.
      webkit_policy_decision_ignore(decision);
      if (webkit_navigation_action_is_user_gesture(action)) self->launch(target, nullptr);
      return TRUE;
    }
    // about:blank and about:srcdoc frames take their parent's origin, our own.
    if (is_own_uri(target, self->options.scheme) || target == "about:blank" || target == "about:srcdoc") {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (event == WEBKIT_LOAD_STARTED) {
      // A new page: its listeners register afresh.
      self->page_ready = false;
      self->listened.clear();
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      self->page_ready = true;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      for (auto& fn : self->on_load) fn();
    }
  }

  void load_entry() {
    if (!view) return;  // the window closed first
    const std::string uri = options.scheme + "://" + options.host + "/" + options.entry;
    webkit_web_view_load_uri(view, uri.c_str());
  }
};

WebWindow::WebWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebWindow::~WebWindow() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
#if defined(FERROWS_LEAK_CHECK)
  ViewCycle::exempt_leftovers();
#endif
  if (impl_->loop) g_main_loop_unref(impl_->loop);
  // The runtime has stopped by now: what its threads handed to the ended
  // loop is let go here, on the main thread.
  MainQueue::get().end();
  MainQueue::get().drop_kept();
}

std::expected<std::unique_ptr<WebWindow>, std::string> WebWindow::create(WindowOptions options, InvokeFn invoke) {
  // Before the toolkit starts: it derives the window's class from this name.
  if (!options.program_name.empty()) g_set_prgname(options.program_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open display"));
  MainQueue::get().set_main_thread();

  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->invoke = std::move(invoke);
  Impl* self = impl.get();
  const auto& o = self->options;

  std::error_code ec;
  std::filesystem::create_directories(o.data_dir, ec);
  if (ec) return std::unexpected("cannot create " + o.data_dir + ": " + ec.message());
  const std::string cache_dir = o.data_dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", o.data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  webkit_web_context_register_uri_scheme(context, o.scheme.c_str(), &Impl::on_scheme_request, self, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure (the clipboard API needs a secure context) and CORS-enabled.
  webkit_security_manager_register_uri_scheme_as_secure(security, o.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, o.scheme.c_str());

  self->content = webkit_user_content_manager_new();
  g_signal_connect(self->content, ("script-message-with-reply-received::" + std::string(kMessageHandlerName)).c_str(),
                   G_CALLBACK(&Impl::on_message), self);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      self->content, std::string(kMessageHandlerName).c_str(), nullptr);
  const std::string source = page_api_script(o.scheme, o.version, self->page_secret);
  const std::string allow = o.scheme + "://*/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(self->content, script);
  webkit_user_script_unref(script);

#if defined(FERROWS_LEAK_CHECK)
  ViewCycle::begin();
#endif
  self->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            self->content, nullptr));
  if (made_with_view) g_object_set_data(G_OBJECT(self->view), "ferrows-planted-leak", made_with_view());
#if defined(FERROWS_LEAK_CHECK)
  ViewCycle::end();
  // Data of an object is let go when it is finalized (after its own finalize).
  g_object_set_data_full(G_OBJECT(self->view), "ferrows-view-cycle", self, &ViewCycle::view_finalized);
#endif
  g_object_unref(context);
  g_object_unref(self->content);
  WebKitSettings* settings = webkit_web_view_get_settings(self->view);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  g_signal_connect(self->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), self);
  g_signal_connect(self->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), self);

  self->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(self->window);
  gtk_window_set_title(win, o.title.c_str());
  gtk_window_set_default_size(win, o.width, o.height);
  GdkGeometry hints{};
  hints.min_width = o.min_width;
  hints.min_height = o.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (o.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (o.maximized) gtk_window_maximize(win);
  set_icons(win, o.icons);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  self->loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(self->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     // The view goes with the window: nothing reaches it
                     // from here on (every use checks `view`).
                     auto* s = static_cast<Impl*>(p);
                     s->window = nullptr;
                     s->view = nullptr;
                     s->page_ready = false;
                     s->listened.clear();
                     g_main_loop_quit(s->loop);
                     if (s->on_destroyed) s->on_destroyed();
                   }),
                   self);

  int w = 0, h = 0;
  gtk_window_get_default_size(win, &w, &h);
  self->requested = {w, h, hints.min_width, hints.min_height, o.maximized};
  return std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

int WebWindow::run() {
  Impl* self = impl_.get();
  // Every frame and subresource stays on our scheme: compile the blocking
  // rules first, then load the page.
  const std::string store_dir = self->options.data_dir + "/content-filters";
  WebKitUserContentFilterStore* store = webkit_user_content_filter_store_new(store_dir.c_str());
  const std::string rules = content_filter_rules(self->options.scheme);
  GBytes* bytes = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, "own-scheme-only", bytes, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        auto* s = static_cast<Impl*>(p);
        GError* err = nullptr;
        WebKitUserContentFilter* filter =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(source), result, &err);
        if (!s->view) {  // the window closed first; its content manager went with the view
          if (filter) webkit_user_content_filter_unref(filter);
          if (err) g_error_free(err);
          return;
        }
        if (filter) {
          webkit_user_content_manager_add_filter(s->content, filter);
          webkit_user_content_filter_unref(filter);
        } else {
          // Without the filter the page would have no second line of defence:
          // do not show it.
          g_printerr("error running Ferrows: content filter: %s\n", err ? err->message : "unknown");
          if (err) g_error_free(err);
          g_main_loop_quit(s->loop);
          return;
        }
        s->load_entry();
      },
      self);
  g_bytes_unref(bytes);
  g_object_unref(store);
  gtk_widget_show_all(self->window);
  g_main_loop_run(self->loop);
  // What other threads hand to the main loop from now on is dropped unrun.
  MainQueue::get().end();
  return 0;
}

void WebWindow::quit() {
  Impl* self = impl_.get();
  on_main([self] { g_main_loop_quit(self->loop); });
}

void WebWindow::close() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void WebWindow::on_destroyed(std::function<void()> fn) { impl_->on_destroyed = std::move(fn); }

bool WebWindow::emit(std::string event, std::string payload_json, std::function<void()> delivered) {
  Impl* self = impl_.get();
  if (!self->page_ready) {
    if (delivered) delivered();
    return false;
  }
  on_main([self, event = std::move(event), payload = std::move(payload_json),
           delivered = std::move(delivered)]() mutable {
    if (!self->page_ready || !self->view) {
      if (delivered) delivered();
      return;
    }
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "name", "s", event.c_str());
    // The payload (an event may be many MiB) is not copied: the variant reads
    // the string where it is and frees it with itself. A string variant's
    // bytes end in a NUL, which c_str() has; they are checked when read.
    auto* text = new std::string(std::move(payload));
    g_variant_dict_insert_value(
        &dict, "payload",
        g_variant_new_from_data(G_VARIANT_TYPE_STRING, text->c_str(), text->size() + 1, FALSE,
                                [](gpointer p) { delete static_cast<std::string*>(p); }, text));
    // Floating, and the call below takes its arguments without sinking them:
    // ours to free once the call has them.
    GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
    const std::string uri = self->options.scheme + "://" + self->options.host + "/";
    // The call completes once the page's listeners have run (or the page is
    // gone): that is the event's receipt.
    GAsyncReadyCallback done = nullptr;
    gpointer receipt = nullptr;
    if (delivered) {
      receipt = new std::function<void()>(std::move(delivered));
      done = +[](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::function<void()>> give(static_cast<std::function<void()>*>(p));
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) g_object_unref(value);
        (*give)();
      };
    }
    webkit_web_view_call_async_javascript_function(
        self->view, "return window.__ferrowsShellDeliver ? window.__ferrowsShellDeliver(name, payload) : false;", -1,
        args, nullptr, uri.c_str(), nullptr, done, receipt);
    g_variant_unref(args);
  });
  return true;
}

void WebWindow::when_page_listens(std::string event, std::function<void()> ready) {
  Impl* self = impl_.get();
  on_main([self, event = std::move(event), ready = std::move(ready)]() mutable {
    if (self->listened.contains(event)) ready();
    else self->waiting.emplace(std::move(event), std::move(ready));
  });
}

void WebWindow::on_page_listens(std::string event, std::function<void()> fn) {
  Impl* self = impl_.get();
  on_main([self, event = std::move(event), fn = std::move(fn)]() mutable {
    self->each_page.emplace(std::move(event), std::move(fn));
  });
}

bool WebWindow::open_url(std::string_view url, std::string* error) {
  // The program's own addresses (the sign-in page, whose base may be an IPv6
  // literal such as http://[::1]:8080): the scheme alone is checked. What the
  // page asks to open goes through launch() and the page's open rule.
  if (!shell::openable_url(url)) {
    if (error) *error = "Not allowed to open url " + std::string(url);
    return false;
  }
  on_main([u = std::string(url)] { open_with_default_handler(u, nullptr); });
  return true;
}

void WebWindow::post(std::function<void()> fn) { on_main(std::move(fn)); }

void WebWindow::on_page_loaded(std::function<void()> on_load) { impl_->on_load.push_back(std::move(on_load)); }

void WebWindow::evaluate(std::string body, std::function<void(bool ok, std::string text)> done) {
  struct Call {
    std::function<void(bool, std::string)> done;
  };
  if (!impl_->view) return done(false, "the window is closed");
  auto* call = new Call{std::move(done)};
  const std::string uri = impl_->options.scheme + "://" + impl_->options.host + "/";
  webkit_web_view_call_async_javascript_function(
      impl_->view, body.c_str(), -1, nullptr, nullptr, uri.c_str(), nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Call> call(static_cast<Call*>(p));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!value) {
          call->done(false, err ? err->message : "script failed");
          if (err) g_error_free(err);
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        call->done(true, json ? json : "null");
        g_free(json);
        g_object_unref(value);
      },
      call);
}

void WebWindow::snapshot_png(std::string path, std::function<void(bool ok, std::string error, int colours)> done) {
  struct Call {
    std::string path;
    std::function<void(bool, std::string, int)> done;
  };
  if (!impl_->view) return done(false, "the window is closed", 0);
  auto* call = new Call{std::move(path), std::move(done)};
  webkit_web_view_get_snapshot(
      impl_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Call> call(static_cast<Call*>(p));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!surface) {
          call->done(false, err ? err->message : "snapshot failed", 0);
          if (err) g_error_free(err);
          return;
        }
        std::set<std::uint32_t> colours;
        cairo_surface_flush(surface);
        if (cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32 ||
            cairo_image_surface_get_format(surface) == CAIRO_FORMAT_RGB24) {
          const int w = cairo_image_surface_get_width(surface), h = cairo_image_surface_get_height(surface);
          const int stride = cairo_image_surface_get_stride(surface);
          const unsigned char* data = cairo_image_surface_get_data(surface);
          for (int y = 0; y < h && colours.size() < 1000; y += 2)
            for (int x = 0; x < w; x += 2) colours.insert(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
        }
        const auto status = cairo_surface_write_to_png(surface, call->path.c_str());
        cairo_surface_destroy(surface);
        call->done(status == CAIRO_STATUS_SUCCESS, status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status),
                   int(colours.size()));
      },
      call);
}

RequestedGeometry WebWindow::requested() const { return impl_->requested; }

}  // namespace ferrows::shell::webkit
