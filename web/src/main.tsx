import './firstRead';
import { StrictMode } from 'react';
import { createRoot, hydrateRoot } from 'react-dom/client';
import './styles/index.css';
import App from './App';

const root = document.getElementById('root')!;
const app = (
  <StrictMode>
    <App />
  </StrictMode>
);
// A view whose code could not be fetched says so in the page and loads again
// later (ui/ViewSlot): not an error of the page.
const options = {
  onCaughtError: (error: unknown) => console.warn('[quorlane] a view failed:', error),
};
// The build prerenders the empty frame into #root; the dev server does not.
if (root.firstElementChild) hydrateRoot(root, app, options);
else createRoot(root, options).render(app);
