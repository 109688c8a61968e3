// The tab's content arrives with its view; the frame already places the tour anchor.
export default function UsageView() {
  return <div className="usage-view" />;
}
