// The tools page: desk tools with their logs. Filled in by its own piece of work.
export function ToolsPage() {
  return (
    <section className="placeholder-page" aria-label="工具">
      <h2>工具</h2>
      <p>此页面即将推出。</p>
    </section>
  );
}
