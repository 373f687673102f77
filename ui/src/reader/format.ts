// Texts of the reader header and rows: sizes, the header date and detected event times.

/** Bytes as "512 B", "1.5 KB" or "2.0 MB". */
export function formatSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return "";
  if (bytes < 1024) return `${Math.floor(bytes)} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** The date-time text in the locale's full date-and-time form; an unreadable text is shown as given. */
export function formatHeaderDate(date: string, locale: string): string {
  const d = new Date(date);
  if (!date || Number.isNaN(d.getTime())) return date;
  return d.toLocaleString(locale, { dateStyle: "full", timeStyle: "short" });
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local time: "YYYY-MM-DD" for an all-day event, else "MM-DD HH:mm". */
export function formatEventWhen(startAtSeconds: number, allDay: boolean): string {
  const d = new Date(startAtSeconds * 1000);
  if (allDay) return `${String(d.getFullYear()).padStart(4, "0")}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}
