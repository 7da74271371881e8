// The start-up benchmark's baseline: the smallest WebKitGTK program that shows the shipped
// page. One window of the launcher's size, the embedded files served from the same scheme
// (registered secure and CORS-enabled, as the launcher registers it), the launcher's web view
// settings, and a message handler of the same name that answers every command at once with an error,
// so that the page runs as it does inside the launcher. Runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "context/asset_table.h"
#include "context/permissions.h"

namespace {

const vantorix::context::AssetTable& assets() {
  static const vantorix::context::AssetTable table = vantorix::context::embedded_asset_table();
  return table;
}

const char* media_type(const std::string& path) {
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".webp")) return "image/webp";
  if (path.ends_with(".svg")) return "image/svg+xml";
  return "text/html";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  auto bytes = assets().get(path);
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* b = g_bytes_new(bytes->data(), bytes->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
  g_bytes_unref(b);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), media_type(path));
  g_object_unref(stream);
}

gboolean answer(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* text = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":false,\"error\":\"bare\"}");
  webkit_script_message_reply_return_value(reply, text);
  g_object_unref(text);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const std::string data = std::string(g_get_user_data_dir()) + "/vantorix-bare";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/vantorix-bare";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  const std::string scheme(vantorix::context::kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::vantorix", G_CALLBACK(answer), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vantorix", nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (scheme + "://localhost/").c_str());
  gtk_main();
  return 0;
}
