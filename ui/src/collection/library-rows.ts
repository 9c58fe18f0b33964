// What the collection reads from a library row, the file records built from the service's file
// lists, and the hand-over of chosen files to the core's queue.
import { call, type ApiAuth, type FileInput, type LibraryRow } from '../bridge/commands';
import { joinPath } from '../shared/format';
import { log } from '../shared/log';
import { queueCall } from '../shared/queue-calls';
import { asNumber, asObject, asString, errorText, replyList } from '../shared/replies';

export type SortOrder = 'purchase' | 'letter';

export function text(row: LibraryRow, key: string): string {
  return asString(row[key]);
}

export function prodNum(row: LibraryRow): number {
  return asNumber(row.prod_num);
}

export function updateAvailable(row: LibraryRow): boolean {
  const installed = row.version_installed;
  return typeof installed === 'string' && installed !== '' && installed !== row.version_latest;
}

/** By name in character-code order (stable); a missing name counts as empty. */
export function sortRows(rows: LibraryRow[], order: SortOrder): LibraryRow[] {
  if (order === 'purchase') return rows;
  const name = (r: LibraryRow) => text(r, 'prod_name');
  return [...rows].sort((a, b) => (name(a) < name(b) ? -1 : name(a) > name(b) ? 1 : 0));
}

function nonEmptyText(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

function finiteOrNull(v: unknown): number | null {
  const n = asNumber(v, NaN);
  return Number.isFinite(n) ? n : null;
}

/** A file record from one element of `file_locations` or `updates`; null drops the element. */
export function toFileInput(element: unknown, library: number): FileInput | null {
  const o = asObject(element);
  if (o === null) return null;
  const fileId = asString(o.file_id);
  if (fileId === '') return null;
  const productId = finiteOrNull(o.product_id) ?? finiteOrNull(o.prod_num) ?? library;
  return {
    file_id: fileId,
    file_title: nonEmptyText(o.file_title),
    download_url: nonEmptyText(o.download_url),
    md5_checksum: nonEmptyText(o.md5_checksum),
    sha256_checksum: nonEmptyText(o.sha256_checksum),
    type: nonEmptyText(o.type),
    filesize: finiteOrNull(o.filesize === null || o.filesize === undefined ? o.file_size : o.filesize),
    first_file: finiteOrNull(o.first_file),
    product_id: productId,
  };
}

export function toFileInputs(list: unknown[], library: number): FileInput[] {
  return list.map((e) => toFileInput(e, library)).filter((f): f is FileInput => f !== null);
}

/** Stores the files under the word and starts the queue without waiting for it. */
export async function queueLibraryFiles(
  userId: number,
  library: number,
  files: FileInput[],
  word: 'DOWNLOADING' | 'UPDATING',
): Promise<void> {
  await call('db_upsert_files', { userId, files, libStatus: word });
  queueCall('download_library', { prodNum: library }).catch((e: unknown) =>
    log('DOWNLOAD ERROR', `cannot download ${library}: ${errorText(e)}`),
  );
}

/** The last component of a path written with either separator. */
function lastComponent(path: string): string {
  const trimmed = path.replace(/[\\/]+$/, '');
  return trimmed.slice(Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\')) + 1);
}

/**
 * The update dialogs' folder picker, opened at `start`: the chosen folder, or null when none was
 * chosen or the picker failed (the failure is logged).
 */
export async function chooseUpdateFolder(start: string): Promise<string | null> {
  try {
    return await call('show_directory_dialog', { defaultPath: start });
  } catch (e) {
    log(null, `cannot show the directory picker: ${errorText(e)}`);
    return null;
  }
}

/**
 * The install location to store for a folder chosen in an update dialog: the dialogs ask for the
 * folder that holds the product folder, while the queue takes the product folder itself.
 */
export function updateInstallLocation(chosenFolder: string, currentLocation: string): string {
  const product = lastComponent(currentLocation);
  return product === '' ? chosenFolder : joinPath(chosenFolder, product);
}

/**
 * Queues the update of one library: stores the chosen folder (when one was chosen), lists the
 * update's files and hands them to the queue. Logs its own failures; answers whether it queued.
 */
export async function queueUpdate(
  userId: number,
  auth: ApiAuth,
  row: LibraryRow,
  chosenFolder: string | null,
): Promise<boolean> {
  const n = prodNum(row);
  if (chosenFolder !== null) {
    const installLocation = updateInstallLocation(chosenFolder, text(row, 'install_location'));
    try {
      await call('db_set_library_install_location', { prodNum: n, installLocation });
    } catch (e) {
      log('LIBRARY ERROR', `cannot store the install location of ${n}: ${errorText(e)}`);
    }
  }
  try {
    const updates = replyList(await call('api_get_update_files', { auth, prodNum: n }), 'updates', 'update.php');
    await queueLibraryFiles(userId, n, toFileInputs(updates, n), 'UPDATING');
    return true;
  } catch (e) {
    log('LIBRARY ERROR', `cannot queue the update of ${n}: ${errorText(e)}`);
    return false;
  }
}
