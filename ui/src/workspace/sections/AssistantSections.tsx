// The folder tree's assistant sections for the selected folder: smart-inbox groups, the schedule
// view and the suggestion centre, each folding away under its title. The main window places them
// under the selected mailbox's folders only when the assistant may read that mailbox.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { CalendarDays, ChevronDown, ChevronRight, Lightbulb, Sparkles } from "lucide-react";
import { useLocale } from "../../i18n";
import type { ComposeSeed } from "../../composer";
import type { CommandError } from "../../ipc/client";
import type { MailChangeListener } from "../state";
import type { FolderRecord, MessageEnvelope } from "../types";
import { createEnvelopeCache, currentEnvelope } from "./envelopes";
import type { Bucket, CleanedSenders } from "./model";
import { ScheduleView } from "./ScheduleView";
import { SmartInbox } from "./SmartInbox";
import { SuggestionCentre } from "./SuggestionCentre";
import "./sections.css";

export type AssistantSectionsProps = {
  folder: FolderRecord;
  /** The folders of the folder's account (the suggestion centre reads its sent mail). */
  accountFolders: readonly FolderRecord[];
  /** The folder's loaded messages. */
  messages: readonly MessageEnvelope[];
  selectedId: string | null;
  onOpenMessage: (e: MessageEnvelope) => void;
  onOpenProfile: (addr: string) => void;
  onCompose: (seed: ComposeSeed) => void;
  /**
   * Messages left the folder: the clean-up of these senders' mail in it, and the ids of those known
   * to have gone (a sender that kept protected mail is left to the store to tell).
   */
  onFolderChanged: (cleaned: CleanedSenders, left: string[]) => void;
  /** Hears the workspace's news of messages that left their folders, and of syncs (the sections read again). */
  onMailChange?: (listener: MailChangeListener) => () => void;
  onOpenAiSettings?: () => void;
};

type SectionId = "smart" | "schedule" | "suggest";

/** Which sections are folded out; kept while the window runs, across folders. */
const unfolded = new Set<SectionId>(["smart", "schedule"]);

export function AssistantSections(p: AssistantSectionsProps) {
  const { t } = useLocale();
  // Per folder: the envelope cache, the groups and the suggestions start afresh. The schedule is
  // the mailbox's, not the folder's: it stays, and only reads the new folder's mail for events.
  const folderId = p.folder.id;
  const cache = useMemo(() => createEnvelopeCache(), [folderId]); // eslint-disable-line react-hooks/exhaustive-deps
  const [buckets, setBuckets] = useState<Bucket[] | null>(null);
  useEffect(() => setBuckets(null), [folderId]);
  const [open, setOpen] = useState<ReadonlySet<SectionId>>(() => new Set(unfolded));
  const toggle = (id: SectionId) =>
    setOpen((o) => {
      const n = new Set(o);
      if (n.delete(id)) unfolded.delete(id);
      else {
        n.add(id);
        unfolded.add(id);
      }
      return n;
    });

  // A message opened from a section reads as seen there too (the window marks it seen natively).
  const parentOpen = p.onOpenMessage;
  const onOpenMessage = useCallback(
    (e: MessageEnvelope) => {
      if (!e.flags.seen) cache.put([{ ...e, flags: { ...e.flags, seen: true } }]);
      parentOpen(e);
    },
    [cache, parentOpen],
  );
  // Opens a message by id; answers why it could not: the failed read, or NOT_FOUND when the store no
  // longer holds it or holds it marked deleted (the user deleted it; no list shows it any more). The
  // store is asked afresh: a copy the sections read earlier may predate the deletion.
  const openChecked = useCallback(
    async (id: string): Promise<CommandError | undefined> => {
      const r = await currentEnvelope(id);
      if (!r.ok) return r.error;
      cache.put([r.envelope]);
      onOpenMessage(r.envelope);
      return undefined;
    },
    [cache, onOpenMessage],
  );

  return (
    <div className="sec" role="region" aria-label={t("sections.aria")} data-testid="assistant-sections">
      <Fold id="smart" title={t("mail.smartInbox.title")} icon={<Sparkles size={14} aria-hidden />} open={open.has("smart")} onToggle={toggle}>
        <SmartInbox
          key={folderId}
          folderId={folderId}
          cache={cache}
          selectedId={p.selectedId}
          onOpen={openChecked}
          onBuckets={setBuckets}
          onFolderChanged={p.onFolderChanged}
          onMailChange={p.onMailChange}
          onOpenAiSettings={p.onOpenAiSettings}
        />
      </Fold>
      <Fold id="schedule" title={t("ai.schedule.title")} icon={<CalendarDays size={14} aria-hidden />} open={open.has("schedule")} onToggle={toggle}>
        <ScheduleView messages={p.messages} onOpenSource={openChecked} />
      </Fold>
      <Fold id="suggest" title={t("ai.suggest.title")} icon={<Lightbulb size={14} aria-hidden />} open={open.has("suggest")} onToggle={toggle}>
        <SuggestionCentre
          key={folderId}
          folder={p.folder}
          accountFolders={p.accountFolders}
          messages={p.messages}
          buckets={buckets}
          cache={cache}
          onMailChange={p.onMailChange}
          onOpenProfile={p.onOpenProfile}
          onCompose={p.onCompose}
        />
      </Fold>
    </div>
  );
}

/**
 * A section under its title. A folded section stays mounted (hidden), so smart-inbox groups keep
 * classifying and the suggestion centre keeps what it found.
 */
function Fold({ id, title, icon, open, onToggle, children }: { id: SectionId; title: string; icon: ReactNode; open: boolean; onToggle: (id: SectionId) => void; children: ReactNode }) {
  const headId = `sec-head-${id}`;
  return (
    <section className="sec-fold" data-section={id} aria-labelledby={headId}>
      <button type="button" id={headId} className="sec-fold__head" aria-expanded={open} onClick={() => onToggle(id)}>
        {open ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
        {icon}
        <span>{title}</span>
      </button>
      <div className="sec-fold__body" hidden={!open}>
        {children}
      </div>
    </section>
  );
}
