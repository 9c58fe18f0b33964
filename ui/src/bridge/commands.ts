// The commands the page calls, each with its argument keys and its answer, so a misspelt key or
// a misread answer is a type error rather than a refusal at run time.
import { invoke } from './index';

export interface ApiAuth {
  secret: string;
  userId: number;
}

export interface MetaRow {
  meta_key: string;
  meta_value: string;
}

/** A library row as the database answers it; every column may be absent or of another type. */
export type LibraryRow = Record<string, unknown>;

export interface LibraryInput {
  prod_num: number;
  prod_name: string;
  serial_no: string;
  download_code: string;
  prod_version: string;
  display_version: string;
  nicnt_name: string;
  change_log: string;
  date: number;
  discontinued: number;
}

export interface FileInput {
  file_id: string;
  file_title: string | null;
  download_url: string | null;
  md5_checksum: string | null;
  sha256_checksum: string | null;
  type: string | null;
  filesize: number | null;
  first_file: number | null;
  product_id: number;
  selected?: boolean;
}

export interface Preferences {
  downloadServer: string;
  downloadLocation: string;
  shouldDeleteRar: boolean;
  downloadManualOnly: boolean;
  sortingOrder: string;
}

export interface DownloadServer {
  id: string;
  label: string;
}

export interface VersionFile {
  prod_num: number;
  name: string;
  version: string;
  display_version: string;
}

export interface LibraryCounters {
  downloaded: number;
  size: number;
  extractedSize: number;
  uncompressedSize: number;
}

export interface LibraryStatus {
  prodNum: number;
  status: string;
  displayMessage: string;
  counters: LibraryCounters;
}

export type UpdateState =
  | { state: 'checking' }
  | { state: 'upToDate' }
  | { state: 'available'; version: string; notes: string }
  | { state: 'downloading'; downloaded: number; total: number | null }
  | { state: 'readyToRestart' };

export interface UpdateStatus {
  state: UpdateState;
  message: string;
  offersRestart: boolean;
}

type NoArgs = Record<string, never>;

export interface Commands {
  read_eula: [NoArgs, string];
  set_progress: [{ progress: number | null }, null];
  log_message: [{ level: string | null; message: string }, null];
  open_url: [{ url: string }, null];
  userdata_dir: [NoArgs, string];
  open_path: [{ path: string }, null];
  path_exists: [{ path: string }, boolean];
  api_login: [{ username: string; password: string }, unknown];
  api_verify_otp: [{ auth: ApiAuth; otp: string; authyId: string }, unknown];
  api_resend_otp: [{ auth: ApiAuth; authyId: string }, unknown];
  api_get_libs: [{ auth: ApiAuth }, unknown];
  db_upsert_libraries: [{ userId: number; libs: LibraryInput[] }, number];
  get_saved_password: [{ account: string }, string | null];
  set_saved_password: [{ account: string; password: string }, null];
  db_get_meta: [{ metaKey: string }, MetaRow | null];
  db_set_meta: [{ metaKey: string; metaValue: string }, null];
  db_get_libraries: [{ userId: number }, LibraryRow[]];
  api_get_download_files: [{ auth: ApiAuth; downloadCode: string; preferredServer: string | null }, unknown];
  api_get_update_files: [{ auth: ApiAuth; prodNum: number }, unknown];
  api_direct_download_link: [{ prodNum: number }, string];
  db_upsert_files: [{ userId: number; files: FileInput[]; libStatus: string }, number];
  db_set_library_install_location: [{ prodNum: number; installLocation: string }, null];
  download_library: [{ prodNum: number }, unknown];
  fetch_cover_art: [{ prodNum: number }, null];
  show_directory_dialog: [{ defaultPath: string | null }, string | null];
  mark_installed: [{ prodNum: number; location: string }, VersionFile];
  get_preferences: [NoArgs, Preferences];
  api_is_online: [NoArgs, boolean];
  downloads_in_progress: [NoArgs, boolean];
  downloads_paused: [NoArgs, boolean];
  pause_downloads: [NoArgs, boolean];
  resume_downloads: [NoArgs, boolean];
  resume_pending_downloads: [{ userId: number }, number[]];
  remove_from_downloads: [{ prodNum: number }, number];
  send_log_file: [{ auth: ApiAuth }, null];
  set_preferences: [{ preferences: Preferences }, null];
  download_servers: [NoArgs, DownloadServer[]];
  check_for_update: [NoArgs, UpdateStatus];
  download_update: [NoArgs, UpdateStatus];
  restart_app: [NoArgs, never];
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K][0];
export type AnswerOf<K extends CommandName> = Commands[K][1];

/** Runs one of the page's commands; rejects with the command's error text. */
export function call<K extends CommandName>(
  cmd: K,
  ...args: ArgsOf<K> extends NoArgs ? [] : [ArgsOf<K>]
): Promise<AnswerOf<K>> {
  return invoke<AnswerOf<K>>(cmd, args[0] as Record<string, unknown> | undefined);
}

export const LIBRARY_STATUS_EVENT = 'download://library-status';
export const UPDATE_PROGRESS_EVENT = 'update://progress';
