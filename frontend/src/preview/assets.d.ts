// Files the build emits as assets of their own and imports as their URL.
declare module '*?url' {
  const url: string;
  export default url;
}
