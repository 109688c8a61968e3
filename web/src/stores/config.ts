// The daemon's configuration record and the agent accounts.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { api } from '../api/client';
import type { Account, ConfigRecord } from '../api/types';
import { UsageStore } from './usage';

export interface ConfigState {
  config: ConfigRecord | null;
  accounts: Account[];
  /**
   * What was typed into the CONFIG tab's fields and not yet saved, by key.
   * Kept here rather than in the panel, whose content is built afresh each
   * time the tab shows: the tour takes the user away and brings them back.
   */
  edits: Record<string, string>;

  fetchConfig: () => Promise<void>;
  updateConfig: (values: ConfigRecord) => Promise<void>;
  setConfigValue: (key: string, value: unknown) => Promise<void>;
  fetchAccounts: () => Promise<void>;
  selectAccount: (configDir: string) => Promise<void>;
  setEdits: (change: (edits: Record<string, string>) => Record<string, string>) => void;
}

export const ConfigStore = createStore<ConfigState>()((set, get) => ({
  config: null,
  accounts: [],
  edits: {},

  fetchConfig: async () => {
    try {
      set({ config: await api().getConfig() });
    } catch {
      // Background read.
    }
  },

  updateConfig: async (values) => {
    await api().saveConfig(values);
    set((s) => ({ config: { ...s.config, ...values } }));
  },

  setConfigValue: async (key, value) => {
    await api().saveConfig({ [key]: value });
    set((s) => (s.config ? { config: { ...s.config, [key]: value } } : {}));
  },

  fetchAccounts: async () => {
    try {
      set({ accounts: (await api().getAccounts()).accounts });
    } catch {
      // Background read.
    }
  },

  selectAccount: async (configDir) => {
    // The bars show nothing until the new account's reading arrives, never
    // the old account's figures.
    UsageStore.getState().clear();
    await api().selectAccount(configDir);
    await get().fetchAccounts();
    const usage = UsageStore.getState();
    await Promise.all([usage.fetchUsage(), usage.fetchStatus()]);
  },

  setEdits: (change) => set((s) => ({ edits: change(s.edits) })),
}));

export function useConfigStore<T>(selector: (state: ConfigState) => T): T {
  return useStore(ConfigStore, selector);
}
