import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Button } from '../ui';
import { TOUR_STEPS, LAST_STEP } from './steps';
import { useAnchorRect } from './anchor';
import { CARD_WIDTH, DEFAULT_CARD_HEIGHT, placeCard } from './placement';

export type DismissReason = 'skipped' | 'finished';

export interface OnboardingTourProps {
  open: boolean;
  step: number;
  onNext: () => void;
  onBack: () => void;
  onGoTo: (step: number) => void;
  onDismiss: (reason: DismissReason) => void;
}

const two = (n: number) => String(n).padStart(2, '0');

function useWindowSize(): { w: number; h: number } {
  const [size, setSize] = useState(() => ({ w: window.innerWidth, h: window.innerHeight }));
  useEffect(() => {
    const onResize = () => setSize({ w: window.innerWidth, h: window.innerHeight });
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return size;
}

export default function OnboardingTour({ open, step, onNext, onBack, onGoTo, onDismiss }: OnboardingTourProps) {
  const current = TOUR_STEPS[Math.min(Math.max(step, 0), LAST_STEP)];
  const index = TOUR_STEPS.indexOf(current);
  const last = index === LAST_STEP;
  const rect = useAnchorRect(open ? current.anchor : undefined);
  const { w, h } = useWindowSize();
  const cardRef = useRef<HTMLDivElement>(null);
  const [cardHeight, setCardHeight] = useState<number | null>(null);

  useLayoutEffect(() => {
    const el = cardRef.current;
    if (el && el.offsetHeight > 0) setCardHeight(el.offsetHeight);
  }, [index, rect, w, h]);

  // The handlers change every render; the listeners read the latest through a ref.
  const actions = useRef({ onNext, onBack, onDismiss, last });
  useEffect(() => {
    actions.current = { onNext, onBack, onDismiss, last };
  });

  useEffect(() => {
    if (!open) return;
    // Capture on the document: runs before every other key handler of the page, and no
    // key gets past it (typing into a field still works: only propagation stops).
    const onKey = (ev: KeyboardEvent) => {
      const a = actions.current;
      ev.stopImmediatePropagation();
      switch (ev.key) {
        case 'Escape':
          ev.preventDefault();
          a.onDismiss('skipped');
          break;
        case 'ArrowRight':
        case 'Enter':
        case ' ':
          ev.preventDefault();
          if (a.last) a.onDismiss('finished');
          else a.onNext();
          break;
        case 'ArrowLeft':
          ev.preventDefault();
          a.onBack();
          break;
      }
    };
    const onClick = (ev: MouseEvent) => {
      const card = cardRef.current;
      if (card && ev.target instanceof Node && card.contains(ev.target)) return;
      actions.current.onDismiss('skipped');
    };
    document.addEventListener('keydown', onKey, true);
    document.addEventListener('click', onClick, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      document.removeEventListener('click', onClick, true);
    };
  }, [open]);

  if (!open) return null;

  const placed = rect ? placeCard(rect, cardHeight ?? DEFAULT_CARD_HEIGHT, w, h) : null;
  const cardStyle = placed
    ? { top: placed.top, left: placed.left, width: CARD_WIDTH }
    : { width: CARD_WIDTH };

  return (
    <div className="tour">
      {rect ? (
        <div
          className="tour__outline"
          style={{ top: rect.top - 6, left: rect.left - 6, width: rect.width + 12, height: rect.height + 12 }}
        />
      ) : (
        <div className="tour__backdrop" />
      )}
      <div
        ref={cardRef}
        className={`tour__card${placed ? ' tour__card--placed' : ' tour__card--centred'}`}
        style={cardStyle}
        role="dialog"
        aria-modal="true"
        aria-label="Onboarding tutorial"
      >
        <div className="tour__head">
          <span className="tour__count">{`Tutorial · ${two(index + 1)} / ${two(TOUR_STEPS.length)}`}</span>
          <button type="button" className="tour__close" aria-label="Close tutorial" onClick={() => onDismiss('skipped')}>
            ×
          </button>
        </div>
        <div className="tour__title">{current.title}</div>
        {current.body.map((paragraph, i) => (
          <p key={i} className="tour__body">
            {paragraph}
          </p>
        ))}
        {current.facts && (
          <div className="tour__facts">
            {current.facts.map((fact) => (
              <div key={fact.label} className="tour__fact">
                <span className="tour__fact-label">{fact.label}</span>
                <span className="tour__fact-desc">{fact.description}</span>
              </div>
            ))}
          </div>
        )}
        <div className="tour__foot">
          <div className="tour__dots">
            {TOUR_STEPS.map((s, i) => (
              <button
                key={s.id}
                type="button"
                className={`tour__dot tour__dot--${i === index ? 'current' : i < index ? 'done' : 'later'}`}
                aria-label={`Go to step ${i + 1}: ${s.title}`}
                aria-current={i === index ? 'step' : undefined}
                onClick={() => onGoTo(i)}
              />
            ))}
          </div>
          <div className="tour__buttons">
            {!last && (
              <Button variant="ghost" size="sm" type="button" onClick={() => onDismiss('skipped')}>
                Skip
              </Button>
            )}
            {index > 0 && (
              <Button variant="secondary" size="sm" type="button" onClick={onBack}>
                Back
              </Button>
            )}
            <Button
              variant="accent"
              size="sm"
              type="button"
              onClick={() => (last ? onDismiss('finished') : onNext())}
            >
              {last ? 'Done' : 'Next'}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}
