// Texts the tables show: byte sizes, percentages, the failure suffix, and the folder helpers of
// the update and locate dialogs (which must cope with paths written either way).
const UNITS = ['Bytes', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB'];

export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 Bytes';
  // Counted rather than taken from Math.log, which puts 1024³ just below 3.
  let i = 0;
  while (i < UNITS.length - 1 && bytes >= 1024 ** (i + 1)) i++;
  const value = Math.round((bytes / 1024 ** i) * 100) / 100;
  return `${value} ${UNITS[i]}`;
}

/** part ÷ whole × 100 with two decimals; "0.00" for an empty whole. */
export function percentText(part: number, whole: number): string {
  if (!whole) return '0.00';
  return ((part / whole) * 100).toFixed(2);
}

export function progressText(downloaded: number, size: number): string {
  return `${percentText(downloaded, size)}% - ${formatBytes(downloaded)} of ${formatBytes(size)}`;
}

export function failureSuffix(displayMessage: string): string {
  return displayMessage === 'failed' ? '' : ` (${displayMessage})`;
}

export function parentFolder(path: string): string {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  if (cut < 0) return '';
  const parent = cut === 0 ? path.charAt(0) : path.slice(0, cut);
  return parent.endsWith(':') ? `${parent}\\` : parent;
}

export function joinPath(folder: string, name: string): string {
  if (folder === '') return name;
  const separator = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return folder.endsWith(separator) ? folder + name : folder + separator + name;
}
