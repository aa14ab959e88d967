export default function DocsPage() {
  return <h1>Documentos</h1>;
}
