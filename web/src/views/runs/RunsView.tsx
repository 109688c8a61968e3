// The tab's content arrives with its view; the frame already places the tour anchor.
export default function RunsView() {
  return <div className="runs-view" />;
}
