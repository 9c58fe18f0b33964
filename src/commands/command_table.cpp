// The command surface: one line per command, with where it runs and its argument readers.

#include "api/account_commands.hpp"
#include "api/api_auth.hpp"
#include "api/catalogue_commands.hpp"
#include "api/connectivity.hpp"
#include "api/cover_art.hpp"
#include "api/download_servers.hpp"
#include "api/log_upload.hpp"
#include "commands/dispatcher.hpp"
#include "commands/read_eula.hpp"
#include "pipeline/archive_commands.hpp"
#include "pipeline/download_commands.hpp"
#include "pipeline/install_steps.hpp"
#include "pipeline/queue.hpp"
#include "pipeline/queue_control.hpp"
#include "store/pipeline_statements.hpp"
#include "store/preferences.hpp"
#include "store/store_commands.hpp"
#include "store/upserts.hpp"
#include "system/credential_commands.hpp"
#include "system/directory_dialog.hpp"
#include "system/system_commands.hpp"
#include "updater/update_commands.hpp"

namespace vm {

using enum RunsOn;

// The table is a function-local static, built on the first call, so the array and the name views
// in it live for the rest of the program. Dispatcher keeps pointers into it and relies on that.
// Each entry's readers name the JSON keys for the handler's trailing parameters in order, and bind
// reads them in that order. A name should appear once, because the dispatcher keeps only the first
// entry for a duplicate name.
std::span<const Command> command_table() {
  // clang-format off
  static const Command table[] = {
      {"read_eula", main_thread, bind<read_eula>()},
      {"open_url", runtime, bind<open_url>(text("url"))},
      {"open_path", runtime, bind<open_path>(text("path"))},
      {"path_exists", main_thread, bind<path_exists>(text("path"))},
      {"userdata_dir", main_thread, bind<userdata_dir>()},
      {"log_message", main_thread, bind<log_message>(optional_text("level"), text("message"))},
      {"set_progress", main_thread, bind<set_progress>(optional_number("progress"))},
      {"get_saved_password", main_thread, bind<get_saved_password>(text("account"))},
      {"set_saved_password", main_thread, bind<set_saved_password>(text("account"), text("password"))},
      {"db_get_meta", main_thread, bind<db_get_meta>(text("metaKey"))},
      {"db_set_meta", main_thread, bind<db_set_meta>(text("metaKey"), text("metaValue"))},
      {"db_get_libmeta", main_thread, bind<db_get_libmeta>(integer("prodNum"), text("metaKey"))},
      {"db_set_libmeta", main_thread, bind<db_set_libmeta>(integer("prodNum"), text("metaKey"), text("metaValue"))},
      {"db_get_files", main_thread, bind<db_get_files>(integer("prodNum"), integer("userId"))},
      {"db_get_libraries", main_thread, bind<db_get_libraries>(integer("userId"))},
      {"db_upsert_libraries", main_thread, bind<db_upsert_libraries>(integer("userId"), record("libs", &read_library_inputs))},
      {"db_upsert_files", main_thread, bind<db_upsert_files>(integer("userId"), record("files", &read_file_inputs), optional_text("libStatus"), optional_boolean("updateOnly"))},
      {"db_set_file_status", main_thread, bind<db_set_file_status>(text("fileId"), text("status"))},
      {"db_set_library_install_location", main_thread, bind<db_set_library_install_location>(integer("prodNum"), text("installLocation"))},
      {"download_location_preference", main_thread, bind<download_location_preference>()},
      {"get_preferences", main_thread, bind<get_preferences>()},
      {"set_preferences", main_thread, bind<set_preferences>(record("preferences", &read_preferences))},
      {"download_servers", main_thread, bind<download_servers>()},
      {"show_directory_dialog", runtime, bind<show_directory_dialog>(optional_text("defaultPath"))},
      {"list_archive", runtime, bind<list_archive>(text("path"))},
      {"extract_archive", runtime, bind<extract_archive>(text("path"), text("destDir"))},
      {"read_version_file", main_thread, bind<read_version_file>(text("location"))},
      {"mark_installed", main_thread, bind<mark_installed>(integer("prodNum"), text("location"))},
      {"api_login", runtime, bind<api_login>(text("username"), text("password"))},
      {"api_login_raw", runtime, bind<api_login_raw>(text("username"), text("password"))},
      {"api_resend_otp", runtime, bind<api_resend_otp>(record("auth", &read_api_auth), text("authyId"))},
      {"api_verify_otp", runtime, bind<api_verify_otp>(record("auth", &read_api_auth), text("otp"), text("authyId"))},
      {"api_get_libs", runtime, bind<api_get_libs>(record("auth", &read_api_auth))},
      {"api_get_update_files", runtime, bind<api_get_update_files>(record("auth", &read_api_auth), integer("prodNum"))},
      {"api_get_download_files", runtime, bind<api_get_download_files>(record("auth", &read_api_auth), text("downloadCode"), optional_text("preferredServer"))},
      {"api_direct_download_link", main_thread, bind<api_direct_download_link>(integer("prodNum"))},
      {"fetch_cover_art", runtime, bind<fetch_cover_art>(integer("prodNum"))},
      {"api_is_online", runtime, bind<api_is_online>()},
      {"send_log_file", runtime, bind<send_log_file>(record("auth", &read_api_auth))},
      {"start_download", runtime, bind<start_download>(text("fileId"), text("url"), text("destDir"))},
      {"cancel_download", main_thread, bind<cancel_download>(text("fileId"))},
      {"download_library", runtime, bind<download_library>(integer("prodNum"))},
      {"resume_pending_downloads", runtime, bind<resume_pending_downloads>(integer("userId"))},
      {"pause_downloads", main_thread, bind<pause_downloads>()},
      {"resume_downloads", main_thread, bind<resume_downloads>()},
      {"downloads_paused", main_thread, bind<downloads_paused>()},
      {"downloads_in_progress", main_thread, bind<downloads_in_progress>()},
      {"is_downloading", main_thread, bind<is_downloading>(integer("prodNum"))},
      {"remove_from_downloads", main_thread, bind<remove_from_downloads>(integer("prodNum"))},
      {"check_for_update", runtime, bind<check_for_update>()},
      {"download_update", runtime, bind<download_update>()},
      {"restart_app", main_thread, bind<restart_app>()},
  };
  // clang-format on
  return table;
}

}  // namespace vm
