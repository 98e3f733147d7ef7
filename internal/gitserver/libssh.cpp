/*
 * Resolves the libssh functions that the git server calls from libssh.so.4 at run time and puts
 * them in a Libssh table. loadLibssh looks up each symbol by name through a LibraryLoader, then
 * turns any failure reported by Done into one error prefixed with "ssh: ". LoadLibssh keeps the
 * result for the rest of the process, so every call gets the same table pointer or the same error.
 */
#include "internal/gitserver/libssh.h"

#include <mutex>
#include <string>

#include "internal/base/dynlib.h"

namespace stavelin::gitserver {

namespace {

// LibsshLoad pairs the table with the error of the attempt; api is value-initialized, so a
// function that was never resolved stays null.
struct LibsshLoad {
  Libssh api{};
  std::string error;  // empty when api is complete
};

// Each load call names the symbol and the field that receives it; Done gives the outcome of the
// whole attempt.
LibsshLoad loadLibssh() {
  LibsshLoad out;
  base::LibraryLoader load("libssh.so.4");
  Libssh& l = out.api;
  load(l.ssh_new, "ssh_new");
  load(l.ssh_free, "ssh_free");
  load(l.ssh_options_set, "ssh_options_set");
  load(l.ssh_get_error, "ssh_get_error");
  load(l.ssh_get_fd, "ssh_get_fd");
  load(l.ssh_get_status, "ssh_get_status");
  load(l.ssh_get_poll_flags, "ssh_get_poll_flags");
  load(l.ssh_is_connected, "ssh_is_connected");
  load(l.ssh_disconnect, "ssh_disconnect");
  load(l.ssh_session_set_disconnect_message, "ssh_session_set_disconnect_message");
  load(l.ssh_set_blocking, "ssh_set_blocking");
  load(l.ssh_blocking_flush, "ssh_blocking_flush");
  load(l.ssh_handle_key_exchange, "ssh_handle_key_exchange");
  load(l.ssh_set_callbacks, "ssh_set_callbacks");
  load(l.ssh_set_server_callbacks, "ssh_set_server_callbacks");
  load(l.ssh_set_auth_methods, "ssh_set_auth_methods");
  load(l.ssh_set_channel_callbacks, "ssh_set_channel_callbacks");
  load(l.ssh_remove_channel_callbacks, "ssh_remove_channel_callbacks");
  load(l.ssh_event_new, "ssh_event_new");
  load(l.ssh_event_free, "ssh_event_free");
  load(l.ssh_event_add_session, "ssh_event_add_session");
  load(l.ssh_event_remove_session, "ssh_event_remove_session");
  load(l.ssh_event_add_fd, "ssh_event_add_fd");
  load(l.ssh_event_remove_fd, "ssh_event_remove_fd");
  load(l.ssh_event_dopoll, "ssh_event_dopoll");
  load(l.ssh_channel_new, "ssh_channel_new");
  load(l.ssh_channel_free, "ssh_channel_free");
  load(l.ssh_channel_close, "ssh_channel_close");
  load(l.ssh_channel_is_eof, "ssh_channel_is_eof");
  load(l.ssh_channel_read_nonblocking, "ssh_channel_read_nonblocking");
  load(l.ssh_channel_write, "ssh_channel_write");
  load(l.ssh_channel_write_stderr, "ssh_channel_write_stderr");
  load(l.ssh_channel_request_send_exit_status, "ssh_channel_request_send_exit_status");
  load(l.ssh_channel_window_size, "ssh_channel_window_size");
  load(l.ssh_bind_new, "ssh_bind_new");
  load(l.ssh_bind_free, "ssh_bind_free");
  load(l.ssh_bind_options_set, "ssh_bind_options_set");
  load(l.ssh_bind_accept_fd, "ssh_bind_accept_fd");
  load(l.ssh_key_free, "ssh_key_free");
  load(l.ssh_key_type, "ssh_key_type");
  load(l.ssh_key_type_from_name, "ssh_key_type_from_name");
  load(l.ssh_key_type_to_char, "ssh_key_type_to_char");
  load(l.ssh_pki_import_pubkey_base64, "ssh_pki_import_pubkey_base64");
  load(l.ssh_pki_import_privkey_base64, "ssh_pki_import_privkey_base64");
  load(l.ssh_pki_export_pubkey_base64, "ssh_pki_export_pubkey_base64");
  load(l.ssh_string_free_char, "ssh_string_free_char");
  // An empty error string is the sign of success that LoadLibssh checks.
  if (auto r = load.Done(); !r) out.error = "ssh: " + r.error().message;
  return out;
}

}  // namespace

base::Result<const Libssh*> LoadLibssh() {
  static std::once_flag once;
  // The result has static storage, so the pointer to its api stays valid for the life of the
  // process.
  static LibsshLoad loaded;
  // call_once runs the load a single time, even when first calls come at once; the other callers
  // wait for it to finish.
  std::call_once(once, [] { loaded = loadLibssh(); });
  // A failed load is kept and returned again: later calls do not retry it.
  if (!loaded.error.empty()) return base::Fail(loaded.error);
  return &loaded.api;
}

}  // namespace stavelin::gitserver
