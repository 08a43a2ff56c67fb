// The bridge between the page and the native side: a document-start script in the top frame
// defines window.__OSTREL__ { invoke, listen }; calls arrive on the "rpc" message handler with
// the launch's random token, plug-in commands pass the permission table, the program's own
// commands go to the command hook start-up hands the shell.

#include <nlohmann/json.hpp>

#include "config/permissions.hpp"
#include "platform/gtk/gtk_shell.hpp"
#include "platform/page_message.hpp"

namespace ostrel::platform::gtk {

namespace {

// %TOKEN% is replaced with the launch's token; it lives only in this closure. The script runs
// before any script of the page, so what it captures here is the original; a message is put
// together from texts, so no object that a page script can reach (through a prototype, a toJSON
// or a getter) ever holds the token. %HEARD% is "[]" when automation drives the program, for the
// window tests: window.__OSTREL_HEARD__ then lists the events that reached the page and whether
// the page listened to each. Otherwise it is "null" and nothing is kept.
constexpr const char* kBridgeScript = R"JS((function () {
  "use strict";
  if (window.__OSTREL__) return;
  const token = "%TOKEN%";
  const handlers = window.webkit && window.webkit.messageHandlers;
  const rpc = handlers && handlers.rpc;
  const post = rpc ? rpc.postMessage.bind(rpc) : null;
  const parse = JSON.parse, stringify = JSON.stringify, toText = String, apply = Reflect.apply;
  const then = Promise.prototype.then, reject = Promise.reject.bind(Promise);
  const listeners = new Map();
  const heard = %HEARD%;
  if (heard) Object.defineProperty(window, "__OSTREL_HEARD__", { value: heard });

  function invoke(name, args) {
    if (!post) return reject("the native bridge is not available");
    let argsText;
    try {
      argsText = args === undefined ? "{}" : stringify(args);
    } catch (e) {
      return reject(toText(e));
    }
    if (argsText === undefined) argsText = "{}";
    const message = '{"token":"' + token + '","name":' + stringify(toText(name)) + ',"args":' + argsText + "}";
    return apply(then, post(message), [
      function (value) { return value; },
      function (error) { throw (error && typeof error === "object" && "message" in error) ? error.message : error; }]);
  }

  function listen(name, handler) {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    const entry = function (payload) { handler(payload); };
    listeners.get(key).add(entry);
    return function unlisten() {
      const set = listeners.get(key);
      if (set) set.delete(entry);
    };
  }

  Object.defineProperty(window, "__OSTREL_EVENT__", {
    value: function (name, payloadText) {
      const set = listeners.get(String(name));
      if (heard) heard.push({ name: String(name), payload: String(payloadText), listened: !!set && set.size > 0 });
      if (!set) return;
      const payload = parse(payloadText);
      for (const fn of Array.from(set)) {
        try { fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
      }
    },
    writable: false, configurable: false, enumerable: false
  });
  Object.defineProperty(window, "__OSTREL__", {
    value: Object.freeze({ invoke: invoke, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });

  // Links meant for a new window (target _blank, or Ctrl/Shift held) open outside the program.
  window.addEventListener("click", function (event) {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const path = event.composedPath ? event.composedPath() : [];
    let link = null;
    for (const node of path) {
      if (node && node.tagName && node.tagName.toUpperCase() === "A" && node.href) { link = node; break; }
    }
    if (!link) return;
    if (!(link.target === "_blank" || event.ctrlKey || event.shiftKey)) return;
    let url;
    try { url = new URL(link.href); } catch (e) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href });
  });

  // Native message and confirmation boxes.
  window.alert = function (message) {
    invoke("plugin:dialog|message", { message: String(message === undefined ? "" : message) });
  };
  window.confirm = function (message) {
    return invoke("plugin:dialog|confirm", { message: String(message === undefined ? "" : message) });
  };
})();)JS";

void answer(WebKitScriptMessageReply* reply, JSCContext* context, const std::expected<std::string, std::string>& r) {
    if (r) {
        JSCValue* value = jsc_value_new_from_json(context, r->c_str());
        if (value == nullptr) {
            webkit_script_message_reply_return_error_message(reply, "the answer is not JSON");
        } else {
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        }
    } else {
        webkit_script_message_reply_return_error_message(reply, r.error().c_str());
    }
}

// The length of a JavaScript text in UTF-16 units, read without copying the text out; -1 when
// it cannot be had.
double text_length(JSCValue* value) {
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double n = length != nullptr && jsc_value_is_number(length) ? jsc_value_to_double(length) : -1;
    if (length != nullptr) g_object_unref(length);
    return n;
}

gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    JSCContext* context = jsc_value_get_context(value);
    WindowEntry* caller = shell->find_by_content(content);
    // Only the page itself, in the window that shows it, talks to the native side.
    if (caller == nullptr || !shows_page(*caller) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, kPageMessageRefused);
        return TRUE;
    }
    // Measured before the text is copied out: a UTF-16 unit is at least one byte of UTF-8.
    const double length = text_length(value);
    if (length < 0 || length > static_cast<double>(kMaxPageMessageBytes)) {
        webkit_script_message_reply_return_error_message(reply, page_message_too_large().c_str());
        return TRUE;
    }
    std::expected<PageMessage, std::string> message;
    {
        gchar* text = jsc_value_to_string(value);
        message = read_page_message(text ? std::string_view(text) : std::string_view(), shell->bridge_token());
        g_free(text);
    }
    if (!message) {
        webkit_script_message_reply_return_error_message(reply, message.error().c_str());
        return TRUE;
    }

    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto once = std::make_shared<std::once_flag>();
    PageResponder respond = [reply, context, once](std::expected<std::string, std::string> r) {
        std::call_once(*once, [&] {
            post_to_main([reply, context, r = std::move(r)] {
                answer(reply, context, r);
                webkit_script_message_reply_unref(reply);
                g_object_unref(context);
            });
        });
    };
    route_page_call(*shell, *caller, message->name, std::move(message->args), std::move(respond));
    return TRUE;
}

}  // namespace

bool shows_page(const WindowEntry& entry) {
    if (!entry.local) return false;
    const gchar* uri = webkit_web_view_get_uri(entry.view);
    return uri != nullptr && is_page_address(uri);
}

bool is_page_address(std::string_view url) {
    const std::string_view origin = kPageOrigin;
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
}

void attach_bridge(GtkShell& shell, WebKitUserContentManager* content) {
    std::string source = kBridgeScript;
    source.replace(source.find("%TOKEN%"), 7, shell.bridge_token());
    source.replace(source.find("%HEARD%"), 7, shell.options().automation ? "[]" : "null");
    // Documents of the page's own origin only: any other document of the view never sees it.
    const std::string pattern = std::string(kPageOrigin) + "/*";
    const gchar* allow[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "rpc", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::rpc", G_CALLBACK(on_message), &shell);
}

void route_page_call(GtkShell& shell, WindowEntry& caller, const std::string& name, nlohmann::json args,
                     PageResponder respond) {
    config::CallOrigin origin{caller.label, caller.label, shows_page(caller), ""};
    if (const gchar* uri = webkit_web_view_get_uri(caller.view)) origin.url = uri;

    if (config::is_plugin_command(name)) {
        auto grants = config::check_plugin_command(shell.context().permissions, name, origin);
        if (!grants) return respond(std::unexpected(grants.error()));
        return run_plugin_command(shell, caller, name, args, std::move(respond));
    }
    // The program's own commands serve only its own page.
    if (!origin.local) return respond(std::unexpected("Command " + name + " not allowed by ACL"));
    if (!shell.hooks().invoke_handler) return respond(std::unexpected("Command " + name + " not found"));
    shell.hooks().invoke_handler(shell.shared_from_this(), name, std::move(args), std::move(respond));
}

}  // namespace ostrel::platform::gtk
