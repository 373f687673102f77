import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render } from "../test/render";
import { LocaleProvider } from "../i18n";
import { Sidebar } from "./Sidebar";
import type { AccountConfig } from "./types";

afterEach(cleanup);

const account = (id: string) => ({ id, email: `${id}@example.com`, displayName: id }) as AccountConfig;

describe("sidebar account state", () => {
  // A failed sync is told where the account has nothing to show yet; with folders the tree stays.
  it.each([
    [undefined, "First sync in progress…"],
    ["syncing", "First sync in progress…"],
    ["error", "First sync failed"],
    ["offline", "First sync failed"],
    ["idle", "No folders"],
  ] as const)("an account without folders in state %s", (state, text) => {
    const { container } = render(
      <LocaleProvider initial="en-US">
        <Sidebar
          platform="other"
          accounts={[account("a")]}
          folders={[]}
          syncStates={state ? { a: state } : {}}
          selectedFolderId={null}
          onSelectFolder={() => {}}
          onJumpUnread={() => {}}
          onAddAccount={() => {}}
        />
      </LocaleProvider>,
    );
    expect(container.querySelector(".account-group__status")?.textContent).toBe(text);
  });
});
