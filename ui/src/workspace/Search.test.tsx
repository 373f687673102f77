import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup, render } from "../test/render";
import { LocaleProvider } from "../i18n";
import { SearchBox } from "./Search";

afterEach(cleanup);

describe("SearchBox", () => {
  it("searches for what the box holds when Enter comes before the typed text reached its state", () => {
    const onSubmit = vi.fn();
    const onText = vi.fn();
    const { container } = render(
      <LocaleProvider>
        <SearchBox text="" onText={onText} onSubmit={onSubmit} semantic={false} onSemantic={() => {}} semanticReady={false} />
      </LocaleProvider>,
    );
    const input = container.querySelector<HTMLInputElement>(".search-box__input")!;
    const form = container.querySelector("form")!;
    // The box shows the typed words; the owner has not rendered them back yet.
    input.value = "季度报告";
    act(() => {
      form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    expect(onSubmit).toHaveBeenCalledWith("季度报告", false);
    expect(onText).toHaveBeenCalledWith("季度报告");
  });
});
