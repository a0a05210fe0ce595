// The monitor page: token usage and the running state. Filled in by its own piece of work.
export function MonitorPage() {
  return (
    <section className="placeholder-page" aria-label="监控">
      <h2>监控</h2>
      <p>此页面即将推出。</p>
    </section>
  );
}
