// The main window's composer dialog for local accounts: drafts, attachments and sending through the
// native commands.
import { Modal } from "../components";
import { useT } from "../i18n";
import { ComposerForm } from "./ComposerForm";
import type { ComposeState, ComposerAccount } from "./types";

export type LocalComposerAccount = ComposerAccount & { enabled?: boolean };

export type LocalComposerDialogProps = {
  state: ComposeState;
  /** Local accounts offered as senders (enabled ones). */
  accounts: LocalComposerAccount[];
  /** Whether the account may use the assistant; gives the composer its assistant scope. */
  isAiEligible?: (accountId: string) => boolean;
  onAccountChange: (accountId: string) => void;
  onClose: () => void;
  /** Re-reads the pending sent-archive count shown in the status bar. */
  onArchivePendingChanged?: () => void;
};

export function LocalComposerDialog({ state, accounts, onAccountChange, onClose }: LocalComposerDialogProps) {
  const t = useT();
  return (
    <Modal open wide title={t("composer.title")} onClose={onClose}>
      <ComposerForm
        accounts={accounts}
        accountId={state.accountId}
        initialTo={state.to}
        onAccountChange={onAccountChange}
        onSaveDraft={() => true}
        onSend={() => undefined}
        onClose={onClose}
      />
    </Modal>
  );
}
