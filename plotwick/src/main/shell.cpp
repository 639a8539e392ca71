// The window, its web view and the bridge between the page and the viewer's
// core.
//
// GTK and WebKit are touched on the main thread only. Everything that starts
// elsewhere (page commands, which run on a worker thread so that a slow or
// hung kicad-cli never freezes the window; watch-loop events; render and
// watcher threads) reaches them through `post_to_main_loop`.
#include "shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "page_asset.hpp"
#include "plotwick/app.hpp"
#include "plotwick/commands.hpp"
#include "plotwick/state.hpp"
#include "tolvane_platform/thread.hpp"

namespace tolvane::plotwick {
namespace {

constexpr const char* kWindowTitle = "Plotwick — Tolvane";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 900;
constexpr const char* kMessageHandler = "plotwick";
// The page's own policy travels with it; the header says the same, so that
// nothing inside a sheet (an image or style sheet by web address) reaches the
// network.
constexpr const char* kContentPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; font-src data:";

// Runs `work` on the main loop's thread at its next turn, whichever thread
// asks. (g_main_context_invoke would run it at once on a thread that happens
// to find the context unowned, as after the loop has ended.) Work queued
// after the loop has ended never runs.
void post_to_main_loop(std::function<void()> work) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

// JSON text as a JavaScript expression. Text that is not valid UTF-8 (an SVG
// from a broken kicad-cli) is sent with replacement characters rather than
// not at all.
std::string script_value(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

struct PageCall {
  std::uint64_t page_load = 0;  // the load of the page that made the call
  std::int64_t id = 0;
  std::string command;
  Json args;
};

// What the application context holds before any window exists: the window's
// configuration, and the proof that the embedded page can be served.
struct AppContext {
  std::string title = kWindowTitle;
  int width = kWindowWidth;
  int height = kWindowHeight;
};

class Shell final : public AppHandle {
 public:
  explicit Shell(std::unique_ptr<ViewerState> state) : state_(std::move(state)) {}

  ViewerState& state() override { return *state_; }

  void emit(std::string_view event, const Json& payload) override {
    std::string script =
        "window.__plotwickNative.emit(" + script_value(Json(std::string(event))) + "," + script_value(payload) + ");";
    post_to_main_loop([this, script = std::move(script)] { run_script(script); });
  }

  void set_title(const std::string& title) override {
    post_to_main_loop([this, title] {
      if (window_) gtk_window_set_title(window_, title.c_str());
    });
  }

  // Builds the window; on failure, the cause.
  Status build(const AppContext& context);

  // Queues a page call for the worker; the answer comes back on the main loop.
  void enqueue(PageCall call) {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(call));
    }
    queue_ready_.notify_one();
  }

  bool start_worker() {
    try {
      std::thread([this] { work(); }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void closed() {
    window_ = nullptr;
    view_ = nullptr;
    gtk_main_quit();
  }

  void run_script(const std::string& script) {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void forward_drag(const char* type, const std::vector<std::string>& paths, int x, int y) {
    Json payload = Json::object();
    payload["type"] = type;
    payload["paths"] = paths;
    payload["position"] = Json{{"x", x}, {"y", y}};
    run_script("window.__plotwickNative.dragDrop(" + script_value(payload) + ");");
  }

  // Counts the loads of the page (main thread only).
  void page_load_started() { ++page_load_; }
  std::uint64_t page_load() const { return page_load_; }

  bool drag_inside = false;

 private:
  // The worker: one command at a time, in the order the page sent them, as
  // the page would see them if they ran on the shell's own thread.
  void work() {
    for (;;) {
      PageCall call;
      {
        std::unique_lock lock(queue_mutex_);
        queue_ready_.wait(lock, [&] { return !queue_.empty(); });
        call = std::move(queue_.front());
        queue_.pop_front();
      }
      CommandAnswer answer = run_command(call);
      std::string script = "window.__plotwickNative.settle(" + std::to_string(call.id) + "," +
                           (answer ? "true," + script_value(*answer) : "false," + script_value(Json(answer.error().message()))) +
                           ");";
      post_to_main_loop([this, load = call.page_load, script = std::move(script)] {
        // A page loaded since the call numbers its own calls from 1 again:
        // the answer is not for it.
        if (load == page_load_) run_script(script);
      });
    }
  }

  CommandAnswer run_command(const PageCall& call) {
    try {
      return dispatch_viewer_command(*this, call.command, call.args);
    } catch (const std::exception& e) {
      return fail("command " + call.command + " failed: " + e.what());
    }
  }

  std::unique_ptr<ViewerState> state_;
  // Main thread only.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::uint64_t page_load_ = 0;

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<PageCall> queue_;
};

// --- Page asset --------------------------------------------------------------

// Decompressed at each request, so the program keeps only the compressed
// page in memory.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto asset = page_asset_for_uri(uri ? uri : "");
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(*asset));
  GInputStream* stream = g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()),
                                                             [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "plotwick-page", bytes,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// --- Page calls --------------------------------------------------------------

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  Json message = Json::parse(text ? text : "", nullptr, false);
  g_free(text);
  // The bridge always sends {id, cmd, args}; anything else did not come from
  // it and has no call to answer.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer()) return;
  PageCall call;
  call.page_load = shell->page_load();
  call.id = message["id"].get<std::int64_t>();
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    shell->run_script("window.__plotwickNative.settle(" + std::to_string(call.id) + ",false," +
                      script_value(Json("a command name must be a string")) + ");");
    return;
  }
  call.command = message["cmd"].get<std::string>();
  call.args = message.contains("args") ? message["args"] : Json::object();
  shell->enqueue(std::move(call));
}

// --- Navigation --------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && navigation_allowed(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      const char* uri = webkit_uri_response_get_uri(response);
      if (uri && navigation_allowed(uri)) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->page_load_started();
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

// --- Drag and drop -----------------------------------------------------------
// The web view takes file drops itself (text/uri-list) instead of letting
// WebKit open the dropped file; the page gets "enter", "over", "leave" and
// "drop" with the dropped paths.

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->drag_inside) {
    shell->drag_inside = true;
    shell->forward_drag("enter", {}, x, y);
  }
  shell->forward_drag("over", {}, x, y);
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  g_signal_stop_emission_by_name(widget, "drag-leave");
  if (!shell->drag_inside) return;
  shell->drag_inside = false;
  shell->forward_drag("leave", {}, 0, 0);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->drag_inside = false;
  GdkAtom target = gtk_drag_dest_find_target(widget, context, nullptr);
  if (target == GDK_NONE) {
    gtk_drag_finish(context, FALSE, FALSE, time);
    return TRUE;
  }
  gtk_drag_get_data(widget, context, target, time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri; ++uri) {
      // Only local files have a path; anything else is not a file to open.
      if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(path);
        g_free(path);
      }
    }
    g_strfreev(uris);
  }
  shell->forward_drag("drop", paths, x, y);
  gtk_drag_finish(context, TRUE, FALSE, time);
}

// --- Window ------------------------------------------------------------------

Status Shell::build(const AppContext& context) {
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  if (!web_context) return fail("the web context cannot be created");
  webkit_web_context_register_uri_scheme(web_context, std::string(kPageScheme).c_str(), serve_page, this, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, (std::string("script-message-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), this);
  if (!webkit_user_content_manager_register_script_message_handler(content, kMessageHandler))
    return fail("the page's message handler cannot be registered");
  const std::string bridge(bridge_script());
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  GObject* view_object = static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                            "user-content-manager", content, "settings", settings,
                                                            nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web_context);
  if (!view_object || !WEBKIT_IS_WEB_VIEW(view_object))
    return fail("the web view cannot be created");
  view_ = WEBKIT_WEB_VIEW(view_object);
  GtkWidget* view_widget = GTK_WIDGET(view_);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);

  static GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(view_widget, static_cast<GtkDestDefaults>(0), &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data_received), this);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return fail("the window cannot be created");
  window_ = GTK_WINDOW(window);
  gtk_widget_set_name(window, "main");
  gtk_window_set_title(window_, context.title.c_str());
  gtk_window_set_default_size(window_, context.width, context.height);
  gtk_container_add(GTK_CONTAINER(window), view_widget);
  g_signal_connect_swapped(window, "destroy", G_CALLBACK(+[](Shell* shell) { shell->closed(); }), this);

  webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
  gtk_widget_show_all(window);
  gtk_window_present(window_);
  return {};
}

}  // namespace

int run_viewer_window(std::unique_ptr<ViewerState> state) {
  // The application context is put together on a thread with a generous
  // stack; GTK itself stays on this thread.
  Result<AppContext> context = fail("not built");
  if (!platform::run_with_stack(8u << 20, [&] {
        AppContext built;
        if (auto page = page_asset("/index.html"); !page) {
          context = fail(page.error());
          return;
        }
        context = std::move(built);
      })) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  if (!context) {
    std::fprintf(stderr, "plotwick: the application context cannot be built: %s\n", context.error().message().c_str());
    return 101;
  }

  // The window's class and the name the desktop shows for the program.
  g_set_prgname("plotwick");
  g_set_application_name("Plotwick");
  // GTK is given no arguments: the command line belongs to the viewer alone.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("error while building plotwick: the display cannot be opened\n", stderr);
    return 101;
  }
  // The shell lives as long as the process: page commands and watch loops that
  // are still running when the window closes keep using it.
  auto* shell = new Shell(std::move(state));
  if (auto built = shell->build(*context); !built) {
    std::fprintf(stderr, "error while building plotwick: %s\n", built.error().message().c_str());
    return 101;
  }
  if (!shell->start_worker()) {
    std::fputs("error while building plotwick: no thread can be started for the page's commands\n", stderr);
    return 101;
  }
  // Ended by SIGTERM or SIGINT (a task manager, Ctrl+C in its terminal), the
  // program leaves through the same door as a closed window, which removes
  // its temporary folder.
  for (int signal_number : {SIGTERM, SIGINT})
    g_unix_signal_add(signal_number, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  gtk_main();
  shut_down_viewer(shell->state());
  return 0;
}

}  // namespace tolvane::plotwick
