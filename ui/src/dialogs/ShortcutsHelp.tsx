// The keyboard shortcuts table (the same on every platform).
import { Modal } from "../components";
import { useT } from "../i18n";

export const SHORTCUT_ROWS: ReadonlyArray<readonly [string, string]> = [
  ["j / ↓", "settings.quickNavHint"],
  ["k / ↑", "settings.quickNavHint"],
  ["Enter", "settings.quickNavOpen"],
  ["s / e", "actions.star"],
  ["r", "actions.reply"],
  ["a", "actions.replyAll"],
  ["f", "actions.forward"],
  ["x", "reader.movedToTrash"],
  ["⌘K", "common.search"],
  ["⌘F", "search.semantic"],
  ["⌘I", "ai.openProfile"],
  ["?", "settings.shortcutsHelp"],
  ["Esc", "settings.closePanel"],
];

export function ShortcutsHelp({ open, onClose }: { open: boolean; onClose: () => void }) {
  const t = useT();
  return (
    <Modal open={open} title={t("settings.shortcuts")} onClose={onClose}>
      <table className="shortcuts">
        <tbody>
          {SHORTCUT_ROWS.map(([keys, desc], i) => (
            <tr key={i}>
              <td className="shortcuts__keys">
                {keys.split(" / ").map((k, j) => (
                  <span key={j}>
                    {j > 0 && " / "}
                    <kbd>{k}</kbd>
                  </span>
                ))}
              </td>
              <td>{t(desc)}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </Modal>
  );
}
