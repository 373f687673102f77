import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup, click, render } from "../test/render";
import { LocaleProvider } from "../i18n";
import { createUpdateController, INITIAL_STATUS, type UpdateCommand, type UpdateStatus } from "../updates/controller";
import { UpdateNotice, UpdatePanel } from "./UpdatePanel";

afterEach(cleanup);

function controller(state: Partial<UpdateStatus>) {
  const sent: UpdateCommand[] = [];
  const c = createUpdateController(async (cmd) => {
    sent.push(cmd);
    return { ok: true, data: {} };
  }, undefined);
  c.store.setState({ ...INITIAL_STATUS, currentVersion: "0.3.0", latestVersion: "0.4.0", ...state });
  return { c, sent };
}

const buttons = (root: ParentNode) => [...root.querySelectorAll("button")].map((b) => b.textContent?.trim() || b.getAttribute("aria-label"));

describe("UpdatePanel", () => {
  it("a download of unknown size moves in place and names no bytes or percent", () => {
    const { c } = controller({ stage: "downloading", receivedBytes: 5_000_000, totalBytes: 0 });
    const { container } = render(
      <LocaleProvider initial="en-US">
        <UpdatePanel controller={c} />
      </LocaleProvider>,
    );
    const bar = container.querySelector('[role="progressbar"]')!;
    expect(bar.getAttribute("aria-valuenow")).toBeNull();
    expect(bar.getAttribute("aria-valuetext")).toBe("Unknown size");
    expect(container.querySelector(".upd-bytes")?.textContent).toBe("Unknown size");
    expect(container.querySelector(".upd-percent")).toBeNull();
    expect(buttons(container)).toEqual(["Cancel"]);
  });

  it("a failed download with saved bytes offers to resume, and resuming sends the download", async () => {
    const { c, sent } = controller({ stage: "failed", errorCode: "download_failed", receivedBytes: 40_000_000, totalBytes: 80_000_000 });
    const { container } = render(
      <LocaleProvider initial="en-US">
        <UpdatePanel controller={c} />
      </LocaleProvider>,
    );
    expect(container.textContent).toContain("Download progress was saved; you can resume");
    expect(container.querySelector('[role="alert"]')?.textContent).toBe("Download failed");
    expect(buttons(container)).toEqual(["Resume download"]);
    click([...container.querySelectorAll("button")].find((b) => b.textContent === "Resume download")!);
    await act(async () => {});
    expect(sent).toContain("update_download");
  });

  it("the floating notice collapses to a chip for this version and comes back; dismissing hides it", async () => {
    const { c } = controller({ stage: "available", totalBytes: 1_536_000 });
    const { container } = render(
      <LocaleProvider initial="en-US">
        <UpdateNotice suppressed={false} controller={c} />
      </LocaleProvider>,
    );
    click(container.querySelector('button[aria-label="Minimize"]'));
    const chip = container.querySelector<HTMLButtonElement>(".upd-chip")!;
    expect(chip.textContent).toBe("Version 0.4.0 is available");
    expect(document.activeElement).toBe(chip);
    click(chip);
    expect(container.querySelector(".upd-panel")).not.toBeNull();
    click(container.querySelector('button[aria-label="Later"]'));
    expect(container.querySelector(".upd-notice")).toBeNull();
    act(() => c.store.setState({ latestVersion: "0.5.0" }));
    expect(container.querySelector(".upd-panel")).not.toBeNull();
    c.stop();
  });
});
