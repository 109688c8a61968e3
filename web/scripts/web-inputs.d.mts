export const webDir: string;
export function isTestFile(path: string): boolean;
export function buildInputs(): string[];
