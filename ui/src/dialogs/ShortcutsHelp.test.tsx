import { describe, expect, it } from "vitest";
import { afterEach } from "vitest";
import { cleanup, render } from "../test/render";
import { ShortcutsHelp, shortcutRows } from "./ShortcutsHelp";
import { LocaleProvider } from "../i18n";
import { translate } from "../i18n/translate";
import { routeGlobalKey, routeListKey, type GlobalKeyAction, type ListKeyAction } from "../workspace/keyboard";

// What each routed action does, as the help must describe it.
const DESCRIBES: Record<ListKeyAction | GlobalKeyAction, string> = {
  next: "settings.shortcutNext",
  prev: "settings.shortcutPrev",
  enter: "settings.shortcutOpen",
  compose: "window.writeMail",
  star: "actions.star",
  reply: "actions.reply",
  replyAll: "actions.replyAll",
  forward: "actions.forward",
  trash: "settings.shortcutTrash",
  help: "settings.shortcutsHelp",
  focusSearch: "common.search",
  selectSearch: "settings.shortcutSelectSearch",
  profile: "ai.openProfile",
  escape: "settings.closePanel",
};

const KEY_NAMES: Record<string, string> = { "↓": "ArrowDown", "↑": "ArrowUp", Esc: "Escape" };

afterEach(cleanup);

describe("shortcuts help", () => {
  it.each(["mac", "other"] as const)("describes every key by what the key does (%s)", (platform) => {
    const ctx = { dialogOpen: false, hasSelection: true };
    for (const [keys, description] of shortcutRows(platform)) {
      for (const shown of keys.split(" / ")) {
        const modified = /^(⌘|Ctrl\+)(.)$/u.exec(shown);
        const action = modified
          ? routeGlobalKey(platform === "mac" ? { key: modified[2].toLowerCase(), metaKey: true } : { key: modified[2].toLowerCase(), ctrlKey: true })
          : routeGlobalKey({ key: KEY_NAMES[shown] ?? shown }) ?? routeListKey({ key: KEY_NAMES[shown] ?? shown }, ctx);
        expect(action, shown).not.toBeNull();
        expect(DESCRIBES[action!], shown).toBe(description);
      }
    }
  });

  it.each([
    ["en-US", "other", ["Next message", "Previous message", "Open the selected message", "New Message", "Move to Trash"], "Ctrl+K"],
    ["zh-CN", "other", ["下一封邮件", "上一封邮件", "打开选中的邮件", "写邮件", "移到已删除"], "Ctrl+K"],
    ["en-US", "mac", ["Next message"], "⌘K"],
  ] as const)("shows the table in %s on %s", (locale, platform, texts, searchKey) => {
    render(
      <LocaleProvider initial={locale}>
        <ShortcutsHelp open platform={platform} onClose={() => {}} />
      </LocaleProvider>,
    );
    const dialog = document.querySelector('[role="dialog"]')!;
    for (const text of texts) expect(dialog.textContent).toContain(text);
    expect(dialog.textContent).toContain(searchKey);
    if (platform === "other") expect(dialog.textContent).not.toContain("⌘");
    for (const wrong of ["settings.quickNavHint", "reader.movedToTrash"]) expect(dialog.textContent).not.toContain(translate(locale, wrong));
  });
});
