export default function App() {
  return <div />;
}
