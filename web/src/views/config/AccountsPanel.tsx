// The agent accounts the daemon discovered; "Use" makes one the active account.
import { useEffect, useState } from 'react';
import { errorMessage } from '../../api/client';
import type { Account } from '../../api/types';
import { ConfigStore, useConfigStore } from '../../stores/config';
import { useResyncs } from '../../stores/connection';
import { Badge, Button, Card, CardBody, Spinner, showError } from '../../ui';

function credentialBadge(account: Account): { text: string; variant: string } {
  if (account.has_sandbox_keychain) return { text: 'sandbox keychain', variant: 'running' };
  if (account.has_credentials_file) return { text: 'credentials file', variant: 'queued' };
  return { text: 'no credentials', variant: 'paused' };
}

export function AccountsPanel() {
  const accounts = useConfigStore((s) => s.accounts);
  // config_dir of the account being switched to; '' is the inherited environment.
  const [switching, setSwitching] = useState<string | null>(null);

  const resyncs = useResyncs();
  useEffect(() => {
    void ConfigStore.getState().fetchAccounts();
  }, [resyncs]);

  // The daemon always lists the inherited environment, so empty means not loaded yet.
  if (accounts.length === 0) {
    return (
      <Card className="accounts-panel accounts-panel--loading">
        <CardBody>
          <Spinner size="md" />
        </CardBody>
      </Card>
    );
  }

  const use = async (configDir: string) => {
    setSwitching(configDir);
    try {
      await ConfigStore.getState().selectAccount(configDir);
    } catch (err) {
      showError("Couldn't switch account", errorMessage(err));
    } finally {
      setSwitching(null);
    }
  };

  return (
    <Card className="accounts-panel">
      <CardBody>
        <h2 className="accounts-panel__title">Accounts</h2>
        {accounts.map((account) => {
          const credential = credentialBadge(account);
          const busy = switching === account.config_dir;
          return (
            <div
              key={account.config_dir}
              className={`accounts-panel__row${account.active ? ' accounts-panel__row--active' : ''}`}
            >
              <div className="accounts-panel__info">
                <div className="accounts-panel__line">
                  <span className="accounts-panel__label">{account.label}</span>
                  {account.active && <Badge variant="done">active</Badge>}
                </div>
                <div className="accounts-panel__line">
                  <span className="accounts-panel__suffix">{account.keychain_suffix ?? ''}</span>
                  <Badge variant={credential.variant}>{credential.text}</Badge>
                </div>
              </div>
              {!account.active && (
                <Button variant="primary" size="sm" disabled={busy} onClick={() => void use(account.config_dir)}>
                  {busy ? 'Switching...' : 'Use'}
                </Button>
              )}
            </div>
          );
        })}
      </CardBody>
    </Card>
  );
}
