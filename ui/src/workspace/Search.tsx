// The search box of the title bar and the results view of the list pane.
import { forwardRef, type ReactNode } from "react";
import { ArrowLeft, Search, Sparkles } from "lucide-react";
import { useT } from "../i18n";
import { Button } from "../components";
import { MessageList } from "./MessageList";
import { modifierKey } from "./keyboard";
import { noticeKey } from "./list";
import { folderName } from "./folders";
import type { Density, FolderRecord, SearchHit, SearchReply } from "./types";

export type SearchBoxProps = {
  text: string;
  onText: (s: string) => void;
  onSubmit: (text: string, semantic: boolean) => void;
  semantic: boolean;
  onSemantic: (on: boolean) => void;
  semanticReady: boolean;
  loading?: boolean;
  platform?: "mac" | "other";
};

export const SearchBox = forwardRef<HTMLInputElement, SearchBoxProps>(function SearchBox(p, ref) {
  const t = useT();
  return (
    <form
      className={`search-box ${p.loading ? "search-box--loading" : ""}`}
      role="search"
      onSubmit={(e) => {
        e.preventDefault();
        // The box's own value: Enter can come before the typed text has reached `text` (a
        // render behind the input), and the search must be for what the box shows.
        const input = e.currentTarget.querySelector<HTMLInputElement>(".search-box__input");
        const text = input ? input.value : p.text;
        if (text !== p.text) p.onText(text);
        p.onSubmit(text, p.semantic && p.semanticReady);
      }}
      onMouseDown={(e) => e.stopPropagation()}
    >
      <Search className="search-box__icon" size={16} strokeWidth={1.5} aria-hidden />
      <input
        ref={ref}
        type="search"
        className="search-box__input"
        value={p.text}
        placeholder={t("search.placeholder")}
        aria-label={t("common.search")}
        onChange={(e) => p.onText(e.target.value)}
      />
      <kbd className="search-box__hint" aria-hidden="true">{modifierKey(p.platform ?? "other", "K")}</kbd>
      <button
        type="button"
        className={`search-box__semantic ${p.semantic && p.semanticReady ? "is-on" : ""}`}
        aria-pressed={p.semantic && p.semanticReady}
        aria-label={t("search.semantic")}
        title={p.semanticReady ? t("search.semanticHint") : t("search.semanticUnavailable")}
        disabled={!p.semanticReady}
        onClick={() => p.onSemantic(!p.semantic)}
      >
        <Sparkles size={16} strokeWidth={1.5} aria-hidden />
      </button>
    </form>
  );
});

export type SearchResultsProps = {
  results: SearchReply | null;
  loading: boolean;
  returnFolderName: string | null;
  onBack: () => void;
  selectedId: string | null;
  onSelect: (id: string) => void;
  density: Density;
  /** The loaded folders, for the hits' shown folder names. */
  folders?: readonly FolderRecord[];
};

const SOURCES = ["semantic", "attachment", "keyword"] as const;

export function SearchResults(p: SearchResultsProps) {
  const t = useT();
  const hits = p.results?.hits ?? [];
  const byId = new Map(hits.map((h) => [h.envelope.id, h]));
  const notice = p.results && p.results.requestedSemantic && !p.results.semanticUsed && p.results.notice ? noticeKey(p.results.notice) : null;
  // A hit's folder as the folder tree names it: the dictionary name for a role, else the server's name.
  const hitFolder = (h: SearchHit): string => {
    const f = p.folders?.find((x) => x.id === h.envelope.folderId);
    if (f) return folderName(t, f);
    return h.folderName.toUpperCase() === "INBOX" ? t("mail.inbox") : h.folderName;
  };
  const badges = (id: string): ReactNode => {
    const h = byId.get(id);
    if (!h) return null;
    const folder = h.folderName ? hitFolder(h) : "";
    return (
      <>
        {folder && <span className="msg-badge">{folder}</span>}
        {SOURCES.filter((s) => h.sources?.includes(s)).map((s) => (
          <span key={s} className={`msg-badge msg-badge--${s}`}>
            {t(`search.source.${s}`)}
          </span>
        ))}
      </>
    );
  };
  const countText = t("search.resultCount", { n: hits.length }) + (p.results?.query ? ` · ${p.results.query}` : "");
  return (
    <div className="search-results">
      <div className="search-results__bar">
        <span className="search-results__count" title={countText}>
          {countText}
        </span>
        <Button size="sm" onClick={p.onBack}>
          <ArrowLeft size={16} strokeWidth={1.5} aria-hidden />{" "}
          {p.returnFolderName !== null ? t("search.backToFolder", { folder: p.returnFolderName }) : t("search.backToList")}
        </Button>
      </div>
      {notice && <div className="search-results__notice" role="note">{notice.key ? t(notice.key) : notice.text}</div>}
      {p.loading ? (
        <div className="search-results__loading" role="status" aria-busy="true">
          <div className="vyr-skeleton">
            {[0, 1, 2].map((i) => (
              <div key={i} className="vyr-skeleton__bar" style={{ height: 56 }} />
            ))}
          </div>
        </div>
      ) : hits.length === 0 ? (
        <div className="search-results__empty" role="status">
          {t("search.noResult")}
        </div>
      ) : (
        <MessageList
          messages={hits.map((h) => h.envelope)}
          selectedId={p.selectedId}
          onSelect={p.onSelect}
          density={p.density}
          badges={(m) => badges(m.id)}
          // Hits come in order of relevance: day headings would repeat out of order.
          dayHeadings={false}
          resetKey={`${p.results?.query ?? ""}|${p.results?.requestedSemantic ?? ""}`}
        />
      )}
    </div>
  );
}
