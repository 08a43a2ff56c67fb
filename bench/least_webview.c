// The least GTK 3 + WebKitGTK 4.1 program that shows a page whose script makes one request: the
// peer of the launcher's start in shell_start_bench. Usage: bench-least_webview URL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_size_request(window, 1100, 680);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    char* page = g_strdup_printf("<!doctype html><script>fetch('%s')</script>", argv[1]);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "http://127.0.0.1/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
