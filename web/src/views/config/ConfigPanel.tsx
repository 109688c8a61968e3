// Every daemon setting as a text field. The daemon decides what a value means
// and refuses what it does not accept, so nothing is checked here.
import { useEffect, useState } from 'react';
import { errorMessage } from '../../api/client';
import type { ConfigRecord } from '../../api/types';
import { ConfigStore, useConfigStore } from '../../stores/config';
import { useResyncs } from '../../stores/connection';
import { TourStore } from '../../tour/store';
import { Button, Card, CardBody, Spinner, showError, showSuccess } from '../../ui';

// Written by the tour when it ends, not by this view.
const HIDDEN_KEYS: ReadonlySet<string> = new Set(['onboarding_completed']);
// The daemon applies these only at start-up.
export const READ_ONLY_KEYS: ReadonlySet<string> = new Set(['base_code_dir', 'port', 'usage_url']);

const READ_ONLY_TITLE = 'Takes effect only at startup — set it via env var or the settings table';

// Numbers as their shortest decimal text, booleans as "true"/"false", texts as they are.
export function valueText(value: unknown): string {
  if (typeof value === 'string') return value;
  return JSON.stringify(value) ?? '';
}

function fieldTexts(config: ConfigRecord | null): Record<string, string> {
  const texts: Record<string, string> = {};
  if (!config) return texts;
  for (const [key, value] of Object.entries(config)) {
    if (!HIDDEN_KEYS.has(key)) texts[key] = valueText(value);
  }
  return texts;
}

// Only the editable keys whose text differs from the record, every value as a string.
export function configChanges(config: ConfigRecord, texts: Record<string, string>): Record<string, string> {
  const changes: Record<string, string> = {};
  for (const [key, text] of Object.entries(texts)) {
    if (READ_ONLY_KEYS.has(key)) continue;
    if (text !== valueText(config[key])) changes[key] = text;
  }
  return changes;
}

// The record's texts with what was typed over them, for the keys the record has.
function shownTexts(config: ConfigRecord | null, edits: Record<string, string>): Record<string, string> {
  const texts = fieldTexts(config);
  for (const key of Object.keys(texts)) {
    if (Object.hasOwn(edits, key)) texts[key] = edits[key];
  }
  return texts;
}

// The typed texts left once `saved` went through: a field typed into again
// while the save was on its way keeps its newer text.
function withoutSaved(edits: Record<string, string>, saved: Record<string, string>): Record<string, string> {
  const left: Record<string, string> = {};
  for (const [key, text] of Object.entries(edits)) {
    if (saved[key] !== text) left[key] = text;
  }
  return left;
}

export function ConfigPanel() {
  const config = useConfigStore((s) => s.config);
  // What the user typed, by key. It outlives every new record (a second read
  // answering late, another part of the page saving a key) until it is saved
  // or the tab is left; untouched fields follow the record.
  const edits = useConfigStore((s) => s.edits);
  const setEdits = ConfigStore.getState().setEdits;
  const [saving, setSaving] = useState(false);

  const resyncs = useResyncs();
  useEffect(() => {
    void ConfigStore.getState().fetchConfig();
  }, [resyncs]);

  // The tour's steps leave the tab and its end comes back to it ("Replay
  // tutorial" returns here): what was typed waits for the user meanwhile.
  useEffect(
    () => () => {
      if (!TourStore.getState().open) ConfigStore.getState().setEdits(() => ({}));
    },
    [],
  );

  if (!config) {
    return (
      <Card className="config-panel config-panel--loading">
        <CardBody>
          <Spinner size="md" />
        </CardBody>
      </Card>
    );
  }

  const shown = shownTexts(config, edits);
  const keys = Object.keys(shown).sort((a, b) => a.localeCompare(b));
  const changes = configChanges(config, shown);
  const changed = Object.keys(changes).length > 0;

  const save = async () => {
    setSaving(true);
    try {
      await ConfigStore.getState().updateConfig(changes);
      setEdits((now) => withoutSaved(now, changes));
      showSuccess('Config saved');
    } catch (err) {
      showError("Couldn't save config", errorMessage(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Card className="config-panel">
      <CardBody>
        <h2 className="config-panel__title">Configuration</h2>
        {keys.length === 0 && <p className="config-panel__empty">No configuration keys found.</p>}
        {keys.map((key) => {
          const readOnly = READ_ONLY_KEYS.has(key);
          return (
            <div className="config-panel__row" key={key}>
              <label className="config-panel__key" htmlFor={`config-${key}`}>
                {key}
              </label>
              <input
                id={`config-${key}`}
                type="text"
                className={`config-panel__field${readOnly ? ' config-panel__field--readonly' : ''}`}
                value={shown[key]}
                readOnly={readOnly}
                title={readOnly ? READ_ONLY_TITLE : undefined}
                onChange={readOnly ? undefined : (e) => setEdits((now) => ({ ...now, [key]: e.target.value }))}
              />
            </div>
          );
        })}
        <div className="config-panel__row">
          <span className="config-panel__key">tutorial</span>
          <div className="config-panel__tutorial">
            <Button variant="secondary" size="sm" onClick={() => TourStore.getState().start('config')}>
              Replay tutorial
            </Button>
            <span className="config-panel__hint">Walks through the queue, runs, usage, and these settings.</span>
          </div>
        </div>
        <div className="config-panel__actions">
          <Button variant="primary" size="sm" disabled={saving || !changed} onClick={() => void save()}>
            {saving ? 'Saving...' : 'Save'}
          </Button>
        </div>
      </CardBody>
    </Card>
  );
}
