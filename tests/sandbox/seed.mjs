// The sandbox service's records at start and after every reset.
// Services name the employee's CPF, role and the organization's CNPJ differently: the seeds use
// each name the templates read (cpf / tax_id / document; role / position / job_title; cnpj /
// tax_id), and one employee and one organization have none of them.
export function seed() {
  const organizations = [
    { id: "org-aurora", alias: "Transportes Aurora", cnpj: "12.345.678/0001-90" },
    { id: "org-ipe", alias: "Construtora Ipê", tax_id: "98.765.432/0001-10" },
    { id: "org-serra", alias: "Serra Azul Logística" },
  ];
  const employees = [
    { id: "emp-1", organization_id: "org-aurora", name: "Ana Souza", phone: "+5511987654321", cpf: "123.456.789-00", role: "Motorista" },
    { id: "emp-2", organization_id: "org-aurora", name: "Bruno Lima", phone: "", tax_id: "234.567.890-11", position: "Mecânico" },
    { id: "emp-3", organization_id: "org-aurora", name: "Carla Dias", phone: "+5511912345678", tax_id: "345.678.901-22", position: "Almoxarife" },
    { id: "emp-4", organization_id: "org-aurora", name: "Diego Alves", document: "456.789.012-33", job_title: "Ajudante" },
    { id: "emp-8", organization_id: "org-aurora", name: "Heitor Campos", phone: "+5511955554444" },
    { id: "emp-5", organization_id: "org-ipe", name: "Élida Araújo", phone: "+5521998877665", document: "567.890.123-44", job_title: "Engenheira" },
    { id: "emp-6", organization_id: "org-ipe", name: "Fábio Nogueira", phone: null, cpf: "678.901.234-55", role: "Pedreiro" },
    { id: "emp-7", organization_id: "org-serra", name: "Gabriela Rocha", phone: "+5531977665544", cpf: "789.012.345-66", role: "Supervisora" },
  ];
  const vehicles = [
    { id: "veh-1", organization_id: "org-aurora", prefix: "A-101", plate: "ABC1D23", specifications: "Volkswagen Delivery 9.170", tax_id: "00123456789", kilometers: 154230 },
    { id: "veh-2", organization_id: "org-aurora", prefix: "A-102", plate: "", specifications: "Fiat Strada Freedom", tax_id: "00987654321", kilometers: 20110 },
    { id: "veh-3", organization_id: "org-aurora", prefix: "A-103", specifications: "Renault Master", tax_id: "00555666777", kilometers: 88000 },
    { id: "veh-4", organization_id: "org-ipe", prefix: "I-01", plate: "IPE2E45", specifications: "Toyota Hilux SRV", tax_id: "00111222333", kilometers: 45012 },
  ];
  return { organizations, employees, vehicles, tags: [], documents: [], signatures: [] };
}
