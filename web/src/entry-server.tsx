import { StrictMode } from 'react';
import { renderToString } from 'react-dom/server';
import App from './App';

// The empty frame, every store at its initial state, for the build's page.
export function render(): string {
  return renderToString(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
