#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include "internal/base/error.h"

namespace stavelin::gitserver {

// Libssh holds the libssh functions that the git server and the key checks call. The library,
// the Kerberos libraries it brings and its own start-up (the crypto library's set-up) are
// loaded on first use, by the daemon and the key commands, not at the start of every command.
struct Libssh {
  decltype(&::ssh_new) ssh_new;
  decltype(&::ssh_free) ssh_free;
  decltype(&::ssh_options_set) ssh_options_set;
  decltype(&::ssh_get_error) ssh_get_error;
  decltype(&::ssh_get_fd) ssh_get_fd;
  decltype(&::ssh_get_status) ssh_get_status;
  decltype(&::ssh_get_poll_flags) ssh_get_poll_flags;
  decltype(&::ssh_is_connected) ssh_is_connected;
  decltype(&::ssh_disconnect) ssh_disconnect;
  decltype(&::ssh_session_set_disconnect_message) ssh_session_set_disconnect_message;
  decltype(&::ssh_set_blocking) ssh_set_blocking;
  decltype(&::ssh_blocking_flush) ssh_blocking_flush;
  decltype(&::ssh_handle_key_exchange) ssh_handle_key_exchange;
  decltype(&::ssh_set_callbacks) ssh_set_callbacks;
  decltype(&::ssh_set_server_callbacks) ssh_set_server_callbacks;
  decltype(&::ssh_set_auth_methods) ssh_set_auth_methods;
  decltype(&::ssh_set_channel_callbacks) ssh_set_channel_callbacks;
  decltype(&::ssh_remove_channel_callbacks) ssh_remove_channel_callbacks;
  decltype(&::ssh_event_new) ssh_event_new;
  decltype(&::ssh_event_free) ssh_event_free;
  decltype(&::ssh_event_add_session) ssh_event_add_session;
  decltype(&::ssh_event_remove_session) ssh_event_remove_session;
  decltype(&::ssh_event_add_fd) ssh_event_add_fd;
  decltype(&::ssh_event_remove_fd) ssh_event_remove_fd;
  decltype(&::ssh_event_dopoll) ssh_event_dopoll;
  decltype(&::ssh_channel_new) ssh_channel_new;
  decltype(&::ssh_channel_free) ssh_channel_free;
  decltype(&::ssh_channel_close) ssh_channel_close;
  decltype(&::ssh_channel_is_eof) ssh_channel_is_eof;
  decltype(&::ssh_channel_read_nonblocking) ssh_channel_read_nonblocking;
  decltype(&::ssh_channel_write) ssh_channel_write;
  decltype(&::ssh_channel_write_stderr) ssh_channel_write_stderr;
  decltype(&::ssh_channel_request_send_exit_status) ssh_channel_request_send_exit_status;
  decltype(&::ssh_channel_window_size) ssh_channel_window_size;
  decltype(&::ssh_bind_new) ssh_bind_new;
  decltype(&::ssh_bind_free) ssh_bind_free;
  decltype(&::ssh_bind_options_set) ssh_bind_options_set;
  decltype(&::ssh_bind_accept_fd) ssh_bind_accept_fd;
  decltype(&::ssh_key_free) ssh_key_free;
  decltype(&::ssh_key_type) ssh_key_type;
  decltype(&::ssh_key_type_from_name) ssh_key_type_from_name;
  decltype(&::ssh_key_type_to_char) ssh_key_type_to_char;
  decltype(&::ssh_pki_import_pubkey_base64) ssh_pki_import_pubkey_base64;
  decltype(&::ssh_pki_import_privkey_base64) ssh_pki_import_privkey_base64;
  decltype(&::ssh_pki_export_pubkey_base64) ssh_pki_export_pubkey_base64;
  decltype(&::ssh_string_free_char) ssh_string_free_char;
};

// LoadLibssh opens libssh the first time it is called; every later call returns the same
// table, or the same error.
[[nodiscard]] base::Result<const Libssh*> LoadLibssh();

}  // namespace stavelin::gitserver
