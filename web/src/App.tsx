import { AppFrame } from './frame/AppFrame';

export default function App() {
  return <AppFrame />;
}
