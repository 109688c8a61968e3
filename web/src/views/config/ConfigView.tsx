// The tab's content arrives with its view; the frame already places the tour anchor.
export default function ConfigView() {
  return <div className="config-view" />;
}
