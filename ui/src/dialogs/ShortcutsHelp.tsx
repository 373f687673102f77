// The keyboard shortcuts table; keys held with the command modifier are written as the platform
// writes them.
import { Modal } from "../components";
import { useT } from "../i18n";
import { modifierKey } from "../workspace/keyboard";

export function shortcutRows(platform: "mac" | "other"): ReadonlyArray<readonly [string, string]> {
  return [
    ["j / ↓", "settings.shortcutNext"],
    ["k / ↑", "settings.shortcutPrev"],
    ["Enter", "settings.shortcutOpen"],
    ["n", "window.writeMail"],
    ["s / e", "actions.star"],
    ["r", "actions.reply"],
    ["a", "actions.replyAll"],
    ["f", "actions.forward"],
    ["x", "settings.shortcutTrash"],
    [modifierKey(platform, "K"), "common.search"],
    [modifierKey(platform, "F"), "settings.shortcutSelectSearch"],
    [modifierKey(platform, "I"), "ai.openProfile"],
    ["?", "settings.shortcutsHelp"],
    ["Esc", "settings.closePanel"],
  ];
}

export function ShortcutsHelp({ open, onClose, platform = "other" }: { open: boolean; onClose: () => void; platform?: "mac" | "other" }) {
  const t = useT();
  return (
    <Modal open={open} title={t("settings.shortcuts")} onClose={onClose}>
      <table className="shortcuts">
        <tbody>
          {shortcutRows(platform).map(([keys, desc], i) => (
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
