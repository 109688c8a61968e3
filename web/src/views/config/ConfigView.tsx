// The CONFIG tab; the frame places both panels in one column under the tour anchor.
import { AccountsPanel } from './AccountsPanel';
import { ConfigPanel } from './ConfigPanel';

export default function ConfigView() {
  return (
    <>
      <ConfigPanel />
      <AccountsPanel />
    </>
  );
}
