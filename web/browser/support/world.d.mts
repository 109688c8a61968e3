export const chromiumPath: string;
export const chromiumArgs: string[];
export function deadURL(path?: string): string;
export function freeLoopbackPort(): Promise<number>;
export function daemonEnv(root: string, port: number): Record<string, string>;
