// User-timing marks at the moments the sections' answers arrive, so the time from an answer to its
// paint can be read from outside the page (the real-window benchmarks do). Only the latest of each is kept.
export function markAnswer(name: "groups" | "events" | "suggestions"): void {
  try {
    const mark = `vyr-sections:${name}`;
    performance.clearMarks(mark);
    performance.mark(mark);
  } catch {
    // No user timing: nothing is measured.
  }
}
