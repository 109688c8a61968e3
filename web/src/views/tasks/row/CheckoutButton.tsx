import { Button } from '../../../ui';
import { useCheckout } from './checkout';

// The compact "Checkout" of a row or a review card.
export function CheckoutButton({ taskId }: { taskId: number }) {
  const [busy, checkout] = useCheckout(taskId);
  return (
    <Button
      type="button"
      size="sm"
      variant="ghost"
      title="Check out this task's branches in your local clones"
      disabled={busy}
      onClick={() => void checkout()}
    >
      {busy ? '…' : 'Checkout'}
    </Button>
  );
}
